#pragma once
// Where the keyboard goes: Tab stops in the order a page shows its controls, and a control that
// is disabled while it works keeps the keyboard.

class QWidget;

namespace kivo {

// Enables or disables `control` without letting the keyboard move on. Qt hands the focus of a
// widget being disabled to the next control, where a second Enter would do something else; here
// the focus waits on the control's parent, which takes no keys of its own, and comes back to the
// control when it is enabled again, unless the user has put it elsewhere meanwhile.
void setEnabledKeepingFocus(QWidget* control, bool enabled);

// Puts the Tab stops inside `root` in the order its layouts place them (top to bottom, and left
// to right along a row), so that controls added later, such as rows rebuilt from the model or a
// banner shown over the content, take their place instead of the end of the chain. Widgets that
// no layout places keep their place.
void followLayoutOrder(QWidget* root);

}  // namespace kivo
