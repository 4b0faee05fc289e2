// On Linux every start runs: a second copy fails to bind the port and says so.
#include "instance.h"

namespace {

class Unlimited final : public Instance {
  public:
    void listen(std::function<void()>, std::function<void()>) override {}
};

}  // namespace

std::unique_ptr<Instance> claimInstance() { return std::make_unique<Unlimited>(); }
