#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "rig/broker.hpp"

namespace rig {

// A vhost of its own for a test or a suite, on which guest has every permission, deleted
// with everything in it when this goes out of scope.
//
//   auto vhost = rig::ScopedVhost::Create(broker, "consumer");
//   ASSERT_TRUE(vhost) << vhost.error().Message();
//   std::string url = broker.AmqpUrl("guest", "guest", vhost->Name());
class ScopedVhost {
public:
    // A vhost named UniqueName(prefix); see Broker::CreateVhost for defaultQueueType.
    static base::Result<ScopedVhost> Create(const Broker& broker, std::string_view prefix,
                                            std::string_view defaultQueueType = {});

    ScopedVhost(ScopedVhost&& other) noexcept;
    ScopedVhost& operator=(ScopedVhost&& other) noexcept;
    ScopedVhost(const ScopedVhost&) = delete;
    ScopedVhost& operator=(const ScopedVhost&) = delete;
    ~ScopedVhost();

    const std::string& Name() const { return name_; }

private:
    ScopedVhost(Broker broker, std::string name);
    void release();

    std::optional<Broker> broker_;  // empty once moved from: nothing left to delete
    std::string name_;
};

}  // namespace rig
