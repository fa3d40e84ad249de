#pragma once

#include <memory>

#include <asio/any_io_executor.hpp>

#include "base/error.hpp"
#include "config/config.hpp"
#include "http/request.hpp"
#include "http/server.hpp"
#include "observe/observe.hpp"

namespace observe {

// The answer to one request of the endpoint:
//   /healthz  200 "ok", or 503 with the broker fault while there is one;
//   /readyz   200 "ok" while consuming without a fault and with a relay up, else 503 with
//             the reason ("every SMTP relay is down" for the last);
//   /metrics  the exposition (text format 0.0.4);
//   any other path 404.
http::Response Answer(const http::Request& request, const ServiceMetrics& service, const Health& health);

// Listens on `address` and answers there on `executor` until the process ends. The error
// is the listener's ("listen on 127.0.0.1:9464: Address already in use").
base::Result<std::shared_ptr<http::Server>> StartEndpoint(const asio::any_io_executor& executor,
                                                          const config::ListenAddress& address,
                                                          const ServiceMetrics& service, const Health& health);

}  // namespace observe
