#pragma once
// The application's presence on the desktop: a regular application with its window, or a
// menu-bar-only ("accessory") one. The desktop has no such switch for a process, so this records
// the policy for the rest of the host; a refusal is modelled so callers keep their failure paths.

namespace kivo {

enum class ActivationPolicy { Regular, Accessory };

class ApplicationActivation {
 public:
  static ActivationPolicy policy();
  // False when the switch is refused.
  static bool setPolicy(ActivationPolicy policy);
  // Tests: make the next switches fail.
  static void setRefuseSwitches(bool refuse);
};

}  // namespace kivo
