/*
 * Builds the settings page: language, the VPN switches with the bypass domain editor, the
 * connection methods, links to the diagnostics pages, and the version and backend rows. The
 * constructor creates every widget once and wires each control to a VpnState call. refresh then
 * writes every text and state from the model; it runs after construction, on every model
 * notification, and after each switch is clicked. The parts whose structure depends on the model
 * (the domain chips, the method rows and the version row's action) are rebuilt by their own
 * helpers only when what they show has changed, and old widgets are deleted later rather than at
 * once.
 */
#include "app/screens/settings_screen.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <functional>

#include "app/app.h"
#include "app/l10n/app_localizations.h"
#include "app/l10n/display_strings.h"
#include "app/l10n/language_selector.h"
#include "app/screens/diagnostics_screen.h"
#include "app/screens/placeholder_screens.h"
#include "app/screens/screen_icons.h"
#include "app/screens/stealth_check_screen.h"
#include "app/screens/update_screens.h"
#include "app/state/engine_config/domain_rules.h"
#include "app/state/vpn_state.h"
#include "app/widgets/card.h"
#include "app/widgets/flow_layout.h"
#include "app/widgets/focus.h"
#include "app/widgets/icons.h"
#include "app/widgets/labels.h"
#include "app/widgets/navigator.h"
#include "app/widgets/snack_bar.h"
#include "app/widgets/theme.h"
#include "app/widgets/toggle_switch.h"
#include "engine/async/tasks.h"
#include "engine/plugins/package_info.h"

namespace kivo {

namespace {

// These are the method ids the screen understands. knownMethod accepts only these two, and
// methodInfo has an entry for each.
const QString kDirect = QStringLiteral("direct");
const QString kXhttp = QStringLiteral("xhttp");

struct MethodInfo {
  ScreenIcon icon;
  QString title;
  QString description;
};

// The methods the screen knows, in the order they are listed.
std::vector<std::pair<QString, MethodInfo>> methodInfo(const AppLocalizations& strings) {
  // Direct is listed first. settingsMethods lets through only the ids that knownMethod accepts,
  // and each of those has an entry here, so the find_if in refreshMethods always finds one.
  return {
      {kDirect, {ScreenIcon::Bolt, methodName(kDirect), strings.settingsMethodDirectDescription()}},
      {kXhttp, {ScreenIcon::Layers, methodName(kXhttp), strings.settingsMethodXhttpDescription()}}};
}

bool knownMethod(const QString& method) { return method == kDirect || method == kXhttp; }

// How much of a refused entry the snack bar quotes.
constexpr int kQuotedDomainChars = 48;

// Compares against each preset as exact text, case included. A built-in entry gets a lock chip
// instead of a remove button.
bool isBuiltInDomain(const QString& domain) {
  for (const auto preset : engine_config::kBuiltInBypassDomains) {
    // QLatin1String reads the preset's bytes with their explicit length, so the preset does not
    // need a terminating null.
    if (domain == QLatin1String(preset.data(), static_cast<qsizetype>(preset.size()))) return true;
  }
  return false;
}

// The color, size and weight go into the label's style sheet. pixelSize may be fractional: the
// method descriptions pass 12.5, which becomes "12.5px".
QLabel* styledLabel(const QString& text, const QColor& color, qreal pixelSize, int weight = 400) {
  QLabel* label = plainLabel(text);
  label->setStyleSheet(
      QStringLiteral("color: %1; font-size: %2px; font-weight: %3;")
          .arg(Theme::css(color), QString::number(pixelSize), QString::number(weight)));
  return label;
}

QLabel* iconLabel(ScreenIcon icon, const QColor& color, int size) {
  auto* label = new QLabel;
  label->setPixmap(screenPixmap(icon, color, size));
  // A fixed size matching the pixmap stops the layout from stretching or squeezing the icon.
  label->setFixedSize(size, size);
  return label;
}

// A frame that reacts like an ink well: a click, Space, Enter or Return runs its action while it
// is tappable.
class TapFrame : public QFrame {
 public:
  explicit TapFrame(QWidget* parent = nullptr) : QFrame(parent) {}

  // An empty action makes the frame plain again: arrow cursor and no Tab focus. A non-empty action
  // gives the pointing hand and lets Tab and clicks focus the frame.
  void setOnTap(std::function<void()> onTap) {
    onTap_ = std::move(onTap);
    setCursor(onTap_ ? Qt::PointingHandCursor : Qt::ArrowCursor);
    setFocusPolicy(onTap_ ? Qt::StrongFocus : Qt::NoFocus);
  }
  bool isTappable() const { return static_cast<bool>(onTap_); }

 protected:
  // The tap fires on release, and only while the pointer is still inside the frame, so pressing
  // and then dragging off the frame cancels it.
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (onTap_ && event->button() == Qt::LeftButton &&
        rect().contains(event->position().toPoint())) {
      event->accept();
      run();
      return;
    }
    // A release that is not a tap gets the base handling.
    QFrame::mouseReleaseEvent(event);
  }

  void keyPressEvent(QKeyEvent* event) override {
    const int key = event->key();
    // These keys act only while an action is set. Every other key, and these keys on a plain
    // frame, get the base handling.
    if (onTap_ && (key == Qt::Key_Space || key == Qt::Key_Enter || key == Qt::Key_Return)) {
      event->accept();
      run();
      return;
    }
    QFrame::keyPressEvent(event);
  }

 private:
  void run() {
    // A copy: the action may replace the frame's action or remove the frame.
    auto action = onTap_;
    action();
  }

  std::function<void()> onTap_;
};

// A hover tint for a tappable frame named `name`, and the focus ring on its edge. The border is
// always there, transparent until the frame has the focus, so the contents never move.
QString inkStyle(const QString& name, int radius) {
  // The first arg call fills %1 to %4, replacing every occurrence of %1, the frame's name. The
  // second arg call then fills the remaining %5 with the ring width.
  return QStringLiteral(
             "QFrame#%1 { background: transparent; border: %5px solid transparent; "
             "border-radius: %2px; }\n"
             "QFrame#%1:hover, QFrame#%1:focus { background-color: %3; }\n"
             "QFrame#%1:focus { border-color: %4; }")
      .arg(name, QString::number(radius), Theme::css(QColor(255, 255, 255, 10)),
           Theme::kFocusRing.name())
      .arg(Theme::kFocusRingWidth);
}

// Whether the version row offers an update: whenever there is an update decision (the model's
// while activated), also after the banner was put off with "Later".
bool updateOffered(const VpnState& vpnState) {
  return vpnState.appUpdate().state != AppUpdateState::none;
}

}  // namespace

// Keeps the available methods that the screen knows, in their given order and without repeats. It
// then appends the current bypass method if it is known and not already present, so the selected
// method keeps a row even when it is not offered. For example, available {xhttp, other, xhttp}
// with bypass direct gives {xhttp, direct}.
QStringList settingsMethods(const QStringList& availableMethods, const QString& bypassMethod) {
  QStringList methods;
  for (const QString& method : availableMethods) {
    if (knownMethod(method) && !methods.contains(method)) methods << method;
  }
  if (knownMethod(bypassMethod) && !methods.contains(bypassMethod)) methods << bypassMethod;
  return methods;
}

// ---------------------------------------------------------------------------------------------

SettingsScreen::SettingsScreen(VpnState& vpnState, Scheduler& scheduler, QWidget* parent)
    : Page(QString(), parent), vpnState(vpnState), _scheduler(&scheduler) {
  // Everything is built in on-screen order; each label starts empty and gets its text in refresh.
  setObjectName(QStringLiteral("settings-screen"));
  QVBoxLayout* column = this->column();

  // Language.
  _languageHeader = plainLabel(QString(), QStringLiteral("section-header"));
  _languageSelector = new LanguageSelector;
  // The chosen language only goes to the model. This handler does not refresh; the page's texts
  // change when the model's notification calls refresh.
  connect(_languageSelector, &LanguageSelector::languageChosen, this,
          [this](const QString& code) { detach(this->vpnState.setLanguage(code)); });
  auto* languageRow = new QHBoxLayout;
  languageRow->setContentsMargins(0, 0, 0, 0);
  languageRow->addWidget(_languageHeader, 1, Qt::AlignVCenter);
  languageRow->addWidget(_languageSelector, 0, Qt::AlignVCenter);
  column->addLayout(languageRow);

  // VPN: kill switch, the protection settings link, routing, start at login, menu bar.
  _vpnHeader = addSectionHeader(24);
  _killSwitch = addSwitchCard(QStringLiteral("settings-kill-switch"));
  // Each switch calls refresh right after starting its change. That way the tile at once reflects
  // the model, including the kill switch's disabled state while its change runs, instead of
  // waiting for a notification.
  connect(_killSwitch.tile->toggle(), &QAbstractButton::clicked, this, guarded([this](bool on) {
            detach(this->vpnState.setKillSwitch(on));
            refresh();
          }));
  _openVpnSettings = new QPushButton;
  _openVpnSettings->setObjectName(QStringLiteral("settings-open-vpn-settings"));
  _openVpnSettings->setCursor(Qt::PointingHandCursor);
  // The button is only visible while protection needs the user's action; refresh decides that on
  // every call.
  connect(_openVpnSettings, &QPushButton::clicked, this,
          guarded([this] { detach(this->vpnState.openProtectionSettings()); }));
  column->addWidget(_openVpnSettings, 0, Qt::AlignLeft);

  _ruBypass = addSwitchCard(QStringLiteral("settings-ru-bypass"));
  connect(_ruBypass.tile->toggle(), &QAbstractButton::clicked, this, guarded([this](bool on) {
            detach(this->vpnState.setRuBypass(on));
            refresh();
          }));

  // The extended bypass with its domain editor.
  SwitchCard bypass = makeSwitchCard(QStringLiteral("settings-ai-bypass"));
  // This card is made with makeSwitchCard rather than addSwitchCard, because the domain editor
  // must go into its body before the card is added to the column.
  _bypassCard = bypass.card;
  _aiBypass = bypass.tile;
  connect(_aiBypass->toggle(), &QAbstractButton::clicked, this, guarded([this](bool on) {
            detach(this->vpnState.setAiBypass(on));
            refresh();
          }));
  // The editor lives in the same card below a divider. refreshDomains shows it only while the
  // extended bypass is on.
  _bypassEditor = new QWidget;
  _bypassEditor->setObjectName(QStringLiteral("settings-bypass-editor"));
  auto* editor = new QVBoxLayout(_bypassEditor);
  editor->setContentsMargins(0, 0, 0, 0);
  editor->setSpacing(0);
  editor->addWidget(makeDivider());
  auto* block = new QVBoxLayout;
  block->setContentsMargins(16, 16, 16, 16);
  block->setSpacing(0);
  editor->addLayout(block);
  _bypassTitle = styledLabel(QString(), Theme::kGrey400, 14, 600);
  block->addWidget(_bypassTitle);
  block->addSpacing(10);
  _bypassEmpty = styledLabel(QString(), Theme::kGrey300, 13);
  _bypassEmpty->setObjectName(QStringLiteral("settings-bypass-empty"));
  _bypassEmpty->setWordWrap(true);
  _bypassEmpty->setContentsMargins(0, 0, 0, 10);
  block->addWidget(_bypassEmpty);
  // The chips wrap on this host's flow layout. Only refreshDomains adds or removes them, and the
  // host is hidden while the list is empty.
  _chipsHost = new QWidget;
  _chipsHost->setObjectName(QStringLiteral("settings-bypass-chips"));
  _chips = new FlowLayout(_chipsHost, 6, 6);
  _chips->setContentsMargins(0, 0, 0, 0);
  block->addWidget(_chipsHost);
  block->addSpacing(12);
  auto* addRow = new QHBoxLayout;
  addRow->setContentsMargins(0, 0, 0, 0);
  addRow->setSpacing(4);
  _domainController = new QLineEdit;
  _domainController->setObjectName(QStringLiteral("settings-domain-field"));
  _domainController->setStyleSheet(
      QStringLiteral("QLineEdit { font-size: 14px; padding: 9px 11px; }\n"
                     "QLineEdit:focus { padding: 8px 10px; }"));
  QPalette hint = _domainController->palette();
  hint.setColor(QPalette::PlaceholderText, Theme::kGrey600);
  _domainController->setPalette(hint);
  // Return in the field and a click on the add button start the same coroutine, _addDomain.
  connect(_domainController, &QLineEdit::returnPressed, this,
          guarded([this] { detach(_addDomain()); }));
  _addDomainButton = new QPushButton;
  _addDomainButton->setObjectName(QStringLiteral("settings-add-domain"));
  _addDomainButton->setProperty("role", QStringLiteral("icon"));
  _addDomainButton->setIcon(screenIcon(ScreenIcon::AddCircle, Theme::kGood, 24));
  _addDomainButton->setIconSize(QSize(24, 24));
  _addDomainButton->setCursor(Qt::PointingHandCursor);
  connect(_addDomainButton, &QPushButton::clicked, this, guarded([this] { detach(_addDomain()); }));
  addRow->addWidget(_domainController, 1);
  addRow->addWidget(_addDomainButton);
  block->addLayout(addRow);
  block->addSpacing(6);
  _bypassNote = styledLabel(QString(), Theme::kGrey600, 12);
  _bypassNote->setWordWrap(true);
  block->addWidget(_bypassNote);
  _bypassCard->body()->addWidget(_bypassEditor);
  column->addWidget(_bypassCard);
  column->addSpacing(8);

  _adBlock = addSwitchCard(QStringLiteral("settings-ad-block"));
  connect(_adBlock.tile->toggle(), &QAbstractButton::clicked, this, guarded([this](bool on) {
            detach(this->vpnState.setAdBlock(on));
            refresh();
          }));
  _startOnStartup = addSwitchCard(QStringLiteral("settings-start-at-login"));
  connect(_startOnStartup.tile->toggle(), &QAbstractButton::clicked, this, guarded([this](bool on) {
            detach(this->vpnState.setStartOnStartup(on));
            refresh();
          }));
  _menuBar = addSwitchCard(QStringLiteral("settings-menu-bar"));
  connect(_menuBar.tile->toggle(), &QAbstractButton::clicked, this, guarded([this](bool on) {
            detach(this->vpnState.setMenuBarEnabled(on));
            refresh();
          }));

  // Connection method: the rows (rebuilt when they change), a divider and the note.
  _methodHeader = addSectionHeader(32);
  _methodCard = new Card;
  _methodCard->setObjectName(QStringLiteral("settings-method-card"));
  _methodCard->body()->setContentsMargins(0, 0, 0, 0);
  _methodCard->body()->setSpacing(0);
  _methodRows = new QVBoxLayout;
  _methodRows->setContentsMargins(0, 0, 0, 0);
  _methodRows->setSpacing(0);
  _methodCard->body()->addLayout(_methodRows);
  _methodCard->body()->addWidget(makeDivider());
  auto* noteRow = new QHBoxLayout;
  noteRow->setContentsMargins(16, 10, 16, 10);
  noteRow->setSpacing(8);
  noteRow->addWidget(iconLabel(ScreenIcon::Info, Theme::kGrey600, 16), 0, Qt::AlignVCenter);
  _methodNote = styledLabel(QString(), Theme::kGrey600, 12);
  _methodNote->setWordWrap(true);
  noteRow->addWidget(_methodNote, 1);
  _methodCard->body()->addLayout(noteRow);
  column->addWidget(_methodCard);
  column->addSpacing(8);

  // Diagnostics: the diagnostics screen, and the privacy check (a keyed stand-in until it exists).
  _diagnosticsHeader = addSectionHeader(32);
  QFrame* diagnostics = makeNavigationCard(QStringLiteral("settings-diagnostics"),
                                           ScreenIcon::Pulse, &_diagnosticsLabel);
  // The cast is valid because makeNavigationCard always creates a TapFrame.
  static_cast<TapFrame*>(diagnostics)->setOnTap(guarded([this] {
    // A new page is made on each tap, and push deletes it if there is no navigator to take it.
    push(new DiagnosticsScreen(this->vpnState, *_scheduler));
  }));
  column->addWidget(diagnostics);
  column->addSpacing(8);
  QFrame* stealth = makeNavigationCard(QStringLiteral("settings-stealth-check"), ScreenIcon::EyeOff,
                                       &_stealthLabel);
  static_cast<TapFrame*>(stealth)->setOnTap(
      guarded([this] { push(new StealthCheckScreen(this->vpnState, *_scheduler)); }));
  column->addWidget(stealth);

  // Info: version (with the update entry) and the VPN module.
  _infoHeader = addSectionHeader(32);
  // The version row is a TapFrame whose name, style and action are set by refreshVersionRow
  // according to whether an update is offered.
  auto* versionRow = new TapFrame;
  _versionRow = versionRow;
  auto* versionLayout = new QHBoxLayout(_versionRow);
  versionLayout->setContentsMargins(0, 8, 0, 8);
  versionLayout->setSpacing(16);
  auto* versionTexts = new QVBoxLayout;
  versionTexts->setSpacing(2);
  _versionLabel = styledLabel(QString(), Theme::kGrey400, 15);
  _versionSubtitle = styledLabel(QString(), Theme::kGreenAccent, 13);
  _versionSubtitle->setObjectName(QStringLiteral("settings-app-update-subtitle"));
  versionTexts->addWidget(_versionLabel);
  versionTexts->addWidget(_versionSubtitle);
  versionLayout->addLayout(versionTexts, 1);
  _versionValue = styledLabel(QString(), Theme::kTextSecondary, 15);
  _versionValue->setObjectName(QStringLiteral("settings-app-version-value"));
  _versionValue->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  versionLayout->addWidget(_versionValue, 1);
  column->addWidget(_versionRow);

  auto* backendRow = new QWidget;
  backendRow->setObjectName(QStringLiteral("settings-vpn-backend"));
  auto* backendLayout = new QHBoxLayout(backendRow);
  backendLayout->setContentsMargins(0, 8, 0, 8);
  backendLayout->setSpacing(16);
  _backendLabel = styledLabel(QString(), Theme::kGrey400, 15);
  _backendValue = styledLabel(QString(), Theme::kTextSecondary, 15);
  _backendValue->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  backendLayout->addWidget(_backendLabel, 1);
  backendLayout->addWidget(_backendValue, 1);
  column->addWidget(backendRow);

  // The package's version and build number.
  const PackageInfo package = PackageInfoPlugin::buildInfo();
  // With no package version, _version stays empty and the row shows "..."; otherwise it shows the
  // version and build number joined by a plus.
  if (!package.version.isEmpty()) {
    _version = package.version + QStringLiteral("+") + package.buildNumber;
  }

  // refresh runs before the listener is added, so every label has its text before the first
  // notification.
  refresh();
  _listener = vpnState.addListener(guarded([this] { refresh(); }));
  // The kill-switch card shows the host's current protection, not a stale one.
  detach(vpnState.refreshProtection(true));
}

// Removes the listener registered in the constructor, using the id kept in _listener.
SettingsScreen::~SettingsScreen() { vpnState.removeListener(_listener); }

// The card is named with "-card" appended to the key, and the toggle carries the key itself:
// "settings-ad-block" gives "settings-ad-block-card" and "settings-ad-block".
SettingsScreen::SwitchCard SettingsScreen::makeSwitchCard(const QString& key) {
  SwitchCard result;
  result.card = new Card;
  result.card->setObjectName(key + QStringLiteral("-card"));
  result.card->body()->setContentsMargins(0, 0, 0, 0);
  result.card->body()->setSpacing(0);
  result.tile = new SwitchTile(QString());
  result.tile->toggle()->setObjectName(key);
  result.card->body()->addWidget(result.tile);
  return result;
}

// Each card is appended with 8 px after it, so the order of the calls in the constructor is the
// order on screen.
SettingsScreen::SwitchCard SettingsScreen::addSwitchCard(const QString& key) {
  SwitchCard result = makeSwitchCard(key);
  column()->addWidget(result.card);
  column()->addSpacing(8);
  return result;
}

// Adds gapBefore pixels, then the header, then 12 pixels. The header's text is set later in
// refresh.
QLabel* SettingsScreen::addSectionHeader(int gapBefore) {
  column()->addSpacing(gapBefore);
  QLabel* header = plainLabel(QString(), QStringLiteral("section-header"));
  column()->addWidget(header);
  column()->addSpacing(12);
  return header;
}

// The new label is written through `label` so that refresh can set its text. Callers pass the
// address of the member to fill.
QFrame* SettingsScreen::makeNavigationCard(const QString& key, ScreenIcon icon, QLabel** label) {
  auto* card = new TapFrame;
  card->setObjectName(key);
  // The hover and focus background is the card color made 25% lighter.
  card->setStyleSheet(
      QStringLiteral("QFrame#%1 { background-color: %2; border: 1px solid %3; border-radius: %4px; "
                     "padding: 1px; }\n"
                     "QFrame#%1:hover, QFrame#%1:focus { background-color: %5; }\n"
                     // The ring takes the padding's pixel: the contents stay put.
                     "QFrame#%1:focus { border: 2px solid %6; padding: 0px; }")
          .arg(key, Theme::kCard.name(), Theme::css(Theme::kCardBorder),
               QString::number(Theme::kCardRadius), Theme::kCard.lighter(125).name(),
               Theme::kFocusRing.name()));
  auto* row = new QHBoxLayout(card);
  row->setContentsMargins(16, 14, 16, 14);
  row->setSpacing(12);
  row->addWidget(iconLabel(icon, Theme::kGrey400, 20), 0, Qt::AlignVCenter);
  *label = styledLabel(QString(), Theme::kWhite, 15);
  (*label)->setWordWrap(true);  // the Russian labels need two lines on a narrow window
  row->addWidget(*label, 1);
  auto* chevron = new QLabel;
  chevron->setPixmap(kitPixmap(KitIcon::ChevronRight, Theme::kGrey500, 24));
  row->addWidget(chevron, 0, Qt::AlignVCenter);
  return card;
}

void SettingsScreen::refresh() {
  const AppLocalizations& strings = appStrings(vpnState);
  // Every text is set again on each call, so a language change rewrites the whole page. Only the
  // three helpers called below keep state, which lets them skip rebuilding.
  appBar()->setTitle(strings.settingsTitle());
  _languageHeader->setText(strings.languageLabel());
  _languageSelector->setLanguage(vpnState.appLanguage());
  // This header is the same in every language.
  _vpnHeader->setText(QStringLiteral("VPN"));

  // The kill switch does not react while a change of it runs.
  _killSwitch.tile->setTitle(strings.settingsKillSwitch());
  _killSwitch.tile->setSubtitle(vpnState.protectionSummary());
  _killSwitch.tile->setChecked(vpnState.killSwitch());
  _killSwitch.tile->setSwitchEnabled(!vpnState.killSwitchChanging());
  setDimmed(_killSwitch.card, vpnState.killSwitchChanging());
  _openVpnSettings->setText(strings.openVpnSettings());
  // The button appears only while the protection phase is requiresAction.
  _openVpnSettings->setVisible(vpnState.protection().phase == VpnProtectionPhase::requiresAction);

  _ruBypass.tile->setTitle(strings.settingsRuBypass());
  _ruBypass.tile->setSubtitle(strings.settingsRuBypassSubtitle());
  _ruBypass.tile->setChecked(vpnState.ruBypass());

  _aiBypass->setTitle(strings.settingsExtendedBypass());
  _aiBypass->setSubtitle(strings.settingsExtendedBypassSubtitle());
  _aiBypass->setChecked(vpnState.aiBypass());
  _bypassTitle->setText(strings.settingsBypassedDomains());
  _bypassEmpty->setText(strings.settingsBypassListEmpty());
  _domainController->setPlaceholderText(strings.settingsAddDomainHint());
  _addDomainButton->setToolTip(strings.settingsAddDomainTooltip());
  _addDomainButton->setAccessibleName(strings.settingsAddDomainTooltip());
  _bypassNote->setText(strings.settingsBypassNote());
  // Runs after the extended bypass switch has been set, because the editor's visibility follows
  // the same model value.
  refreshDomains();

  _adBlock.tile->setTitle(strings.settingsAdBlock());
  _adBlock.tile->setSubtitle(strings.settingsAdBlockSubtitle());
  _adBlock.tile->setChecked(vpnState.adBlock());
  _startOnStartup.tile->setTitle(strings.settingsStartAtLogin());
  _startOnStartup.tile->setSubtitle(strings.settingsStartAtLoginSubtitle());
  _startOnStartup.tile->setChecked(vpnState.startOnStartup());
  _menuBar.tile->setTitle(strings.settingsMenuBar());
  _menuBar.tile->setSubtitle(strings.settingsMenuBarSubtitle());
  _menuBar.tile->setChecked(vpnState.menuBarEnabled());

  _methodHeader->setText(strings.settingsConnectionMethod());
  _methodNote->setText(strings.settingsMethodNote());
  refreshMethods();

  _diagnosticsHeader->setText(strings.diagnosticsTitle());
  _diagnosticsLabel->setText(strings.settingsConnectionDiagnostics());
  _stealthLabel->setText(strings.stealthTitle());

  _infoHeader->setText(strings.settingsInfo());
  // Runs on every refresh, because the update offer can appear or go away with any notification.
  refreshVersionRow();
  _backendLabel->setText(strings.settingsVpnBackend());
  _backendValue->setText(strings.settingsVpnBackendAvailable());
  // Rows rebuilt above (domains, methods) and rows that became tappable take their place in the
  // Tab order instead of its end.
  followLayoutOrder(this);
}

void SettingsScreen::refreshDomains() {
  // Turning the extended bypass off only hides the editor; the list stays in the model.
  _bypassEditor->setVisible(vpnState.aiBypass());
  const QStringList& domains = vpnState.bypassDomains();
  // Exactly one of the empty note and the chips is visible, according to whether the list is
  // empty.
  _bypassEmpty->setVisible(domains.isEmpty());
  _chipsHost->setVisible(!domains.isEmpty());
  // _domainsShown forces the first call to build, even when the model's list is empty and so
  // equals the initial, empty _shownDomains.
  if (_domainsShown && domains == _shownDomains) return;
  _domainsShown = true;
  _shownDomains = domains;

  // Old chips go on a later turn: the remove click that led here may still be running in one.
  while (QLayoutItem* item = _chips->takeAt(0)) {
    if (QWidget* chip = item->widget()) {
      // Hiding the chip at once removes it from view while its deletion waits.
      chip->hide();
      chip->deleteLater();
    }
    // Only the layout item is deleted now; the widget itself is deleted later.
    delete item;
  }
  for (const QString& domain : domains) {
    // Built-in entries get a lock and no handler. Every other chip removes its own domain through
    // the model, with the domain captured by value.
    const bool builtIn = isBuiltInDomain(domain);
    auto* chip = new Chip(domain, builtIn ? Chip::Trailing::Lock : Chip::Trailing::Remove);
    // The object name contains the domain text exactly as it is in the list.
    chip->setObjectName(QStringLiteral("settings-bypass-chip-") + domain);
    if (!builtIn) {
      connect(chip, &Chip::removeClicked, this,
              guarded([this, domain] { detach(vpnState.removeBypassDomain(domain)); }));
    }
    _chips->addWidget(chip);
  }
}

void SettingsScreen::refreshMethods() {
  const AppLocalizations& strings = appStrings(vpnState);
  const QStringList available = vpnState.availableMethods();
  const QStringList methods = settingsMethods(available, vpnState.bypassMethod());
  // Rebuilt only when what the rows show changed.
  const QString shown = methods.join(u',') + u'|' + available.join(u',') + u'|' +
                        vpnState.bypassMethod() + u'|' + strings.localeName();
  if (shown == _shownMethods) return;
  _shownMethods = shown;

  // Old rows and dividers leave the layout now and are deleted later, just like the old chips.
  for (QWidget* widget : _methodWidgets) {
    widget->hide();
    _methodRows->removeWidget(widget);
    widget->deleteLater();
  }
  _methodWidgets.clear();

  const auto infos = methodInfo(strings);
  for (const QString& method : methods) {
    const MethodInfo& info = std::find_if(infos.begin(), infos.end(), [&](const auto& e) {
                               return e.first == method;
                             })->second;
    const bool selected = vpnState.bypassMethod() == method;
    const bool offered = available.contains(method);
    // A divider goes before every row except the first. Dividers are kept in _methodWidgets as
    // well, so the next rebuild removes them too.
    if (!_methodWidgets.empty()) {
      _methodWidgets.push_back(makeDivider());
      _methodRows->addWidget(_methodWidgets.back());
    }
    auto* row = new TapFrame;
    const QString key = QStringLiteral("settings-method-") + method;
    row->setObjectName(key);
    row->setStyleSheet(inkStyle(key, 12));
    row->setAccessibleName(info.title);
    // A method that is not offered still gets a row, with its description passed through
    // methodUnavailable, but it takes no tap.
    if (offered) {
      // Also for the selected method: the model decides what a repeated choice does.
      row->setOnTap(guarded([this, method] { detach(vpnState.switchMethod(method)); }));
    }
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(16, 12, 16, 12);
    layout->setSpacing(0);
    layout->addWidget(iconLabel(info.icon, selected ? Theme::kGood : Theme::kGrey500, 22), 0,
                      Qt::AlignVCenter);
    layout->addSpacing(14);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    QLabel* title = styledLabel(info.title, selected ? Theme::kWhite : Theme::kGrey300, 15, 600);
    title->setObjectName(QStringLiteral("settings-method-title"));
    QLabel* description =
        styledLabel(offered ? info.description : strings.methodUnavailable(info.description),
                    Theme::kGrey500, 12.5);
    description->setObjectName(QStringLiteral("settings-method-description"));
    description->setWordWrap(true);
    texts->addWidget(title);
    texts->addWidget(description);
    layout->addLayout(texts, 1);
    // The mark's object name tells whether the row is selected: "settings-method-selected" or
    // "settings-method-unselected".
    QLabel* mark = selected ? iconLabel(ScreenIcon::CheckCircle, Theme::kGood, 20)
                            : iconLabel(ScreenIcon::RadioUnchecked, Theme::kGrey700, 20);
    mark->setObjectName(selected ? QStringLiteral("settings-method-selected")
                                 : QStringLiteral("settings-method-unselected"));
    layout->addWidget(mark, 0, Qt::AlignVCenter);
    _methodWidgets.push_back(row);
    _methodRows->addWidget(row);
  }
}

void SettingsScreen::refreshVersionRow() {
  const AppLocalizations& strings = appStrings(vpnState);
  const bool offered = updateOffered(vpnState);
  _versionLabel->setText(strings.settingsAppVersion());
  _versionValue->setText(_version.isEmpty() ? QStringLiteral("...") : _version);
  _versionSubtitle->setText(strings.updateAvailableTitle());
  _versionSubtitle->setVisible(offered);
  auto* row = static_cast<TapFrame*>(_versionRow);
  // The row's key, and with it the style selector, changes between the update entry and the plain
  // version entry.
  const QString key =
      offered ? QStringLiteral("settings-app-update") : QStringLiteral("settings-app-version");
  // The name and style are set only when the key changes, so the style sheet is not applied again
  // on every refresh.
  if (row->objectName() != key) {
    row->setObjectName(key);
    row->setStyleSheet(inkStyle(key, 8));
  }
  // The action is installed only on the change from not tappable to tappable, and removed only on
  // the reverse. A refresh while an update is offered therefore keeps the existing action.
  if (offered && !row->isTappable()) {
    row->setOnTap(
        guarded([this] { detach(startAppUpdateWithFallback(this, vpnState, *_scheduler)); }));
  } else if (!offered && row->isTappable()) {
    // An empty action also takes away the pointing cursor and the Tab focus (see setOnTap).
    row->setOnTap({});
  }
}

void SettingsScreen::push(QWidget* page) {
  if (auto* navigator = Navigator::of(this)) {
    navigator->push(page);
  } else {
    // With no navigator above this screen, nothing takes the new page, so it is deleted here.
    delete page;
  }
}

QCoro::Task<void> SettingsScreen::_addDomain() {
  const QString text = _domainController->text();
  const QString trimmed = text.trimmed();
  // Blank or whitespace-only entries stop here without calling the model.
  if (trimmed.isEmpty()) co_return;
  // The QPointer becomes null if the screen is destroyed during the await. After the await, the
  // screen's members are used only if it is still alive.
  QPointer<SettingsScreen> alive(this);
  // The model normalises the entry itself; it gets the text as typed.
  QCoro::Task<bool> adding = vpnState.addBypassDomain(text);
  const bool accepted = co_await adding;
  if (!alive) co_return;
  if (accepted) {
    // An accepted entry clears the field. The chip list is not touched here; refresh redraws it.
    _domainController->clear();
  } else {
    // The reason first, and the entry only as much of it as a short message holds: a typed or
    // pasted entry can be hundreds of characters long.
    SnackBar::show(this,
                   appStrings(vpnState).invalidDomain(elideMiddle(trimmed, kQuotedDomainChars)),
                   *_scheduler);
  }
}

}  // namespace kivo
