/*
 * Keeps the policy and the refusal switch in process-wide state; a refused switch leaves the
 * recorded policy unchanged.
 */
#include "host/activation_policy.h"

namespace kivo {
namespace {
ActivationPolicy gPolicy = ActivationPolicy::Regular;
bool gRefuse = false;
}  // namespace

ActivationPolicy ApplicationActivation::policy() { return gPolicy; }

bool ApplicationActivation::setPolicy(ActivationPolicy policy) {
  if (gRefuse) return false;
  gPolicy = policy;
  return true;
}

void ApplicationActivation::setRefuseSwitches(bool refuse) { gRefuse = refuse; }

}  // namespace kivo
