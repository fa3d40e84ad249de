#include "rig/scoped_vhost.hpp"

#include <utility>

#include "base/log.hpp"
#include "rig/unique_name.hpp"

namespace rig {

ScopedVhost::ScopedVhost(Broker broker, std::string name) : broker_(std::move(broker)), name_(std::move(name)) {}

base::Result<ScopedVhost> ScopedVhost::Create(const Broker& broker, std::string_view prefix,
                                              std::string_view defaultQueueType) {
    std::string name = UniqueName(prefix);
    if (auto created = broker.CreateVhost(name, defaultQueueType); !created) {
        return base::Fail(created.error());
    }
    return ScopedVhost(broker, std::move(name));
}

ScopedVhost::ScopedVhost(ScopedVhost&& other) noexcept
    : broker_(std::exchange(other.broker_, std::nullopt)), name_(std::move(other.name_)) {}

ScopedVhost& ScopedVhost::operator=(ScopedVhost&& other) noexcept {
    if (this != &other) {
        release();
        broker_ = std::exchange(other.broker_, std::nullopt);
        name_ = std::move(other.name_);
    }
    return *this;
}

ScopedVhost::~ScopedVhost() { release(); }

// A vhost left behind only costs the rig's broker a little memory until the run ends, so
// a failed delete is reported and otherwise ignored.
void ScopedVhost::release() {
    if (!broker_) {
        return;
    }
    if (auto deleted = broker_->DeleteVhost(name_); !deleted) {
        base::log::Print("rig: " + deleted.error().Message());
    }
    broker_.reset();
}

}  // namespace rig
