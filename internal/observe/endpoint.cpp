#include "observe/endpoint.hpp"

#include <string>

namespace observe {
namespace {

http::Response text(int status, std::string body) {
    http::Response response;
    response.Status = status;
    response.Body = std::move(body);
    response.Body.push_back('\n');
    return response;
}

std::string brokerFault(const Health& health) { return health.BrokerFault ? health.BrokerFault() : std::string(); }

}  // namespace

http::Response Answer(const http::Request& request, const ServiceMetrics& service, const Health& health) {
    if (request.Path == "/healthz") {
        const std::string fault = brokerFault(health);
        return fault.empty() ? text(200, "ok") : text(503, fault);
    }
    if (request.Path == "/readyz") {
        switch (health.Current.load()) {
            case Health::Phase::Starting: return text(503, "not consuming yet");
            case Health::Phase::Stopping: return text(503, "stopping");
            case Health::Phase::Consuming: break;
        }
        const std::string fault = brokerFault(health);
        if (!fault.empty()) return text(503, fault);
        if (health.RelaysDown && health.RelaysDown()) return text(503, "every SMTP relay is down");
        return text(200, "ok");
    }
    if (request.Path == "/metrics") {
        http::Response response;
        response.ContentType = std::string(metrics::kContentType);
        response.Body = Exposition(service, health);
        return response;
    }
    return text(404, "not found");
}

base::Result<std::shared_ptr<http::Server>> StartEndpoint(const asio::any_io_executor& executor,
                                                          const config::ListenAddress& address,
                                                          const ServiceMetrics& service, const Health& health) {
    return http::Server::Listen(executor, address.Host, address.Port,
                                [&service, &health](const http::Request& request) {
                                    return Answer(request, service, health);
                                });
}

}  // namespace observe
