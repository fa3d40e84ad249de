#include "confirmation_request.hpp"

namespace e2e {

std::string ConfirmationRequest(std::string_view to, std::string_view subject, std::string_view templateType) {
    std::string body = R"({"to":")";
    body.append(to).append(R"(","subject":")").append(subject).append(R"(","timestamp":"2026-12-15T09:30:00Z",)");
    body.append(R"("firstName":"Ada","lastName":"Lovelace","userName":"ada","email":")").append(to);
    body.append(R"(","confirmationLink":"https://velmora.example/confirm?token=3f9a1c77e2",)");
    body.append(R"("templateType":")").append(templateType).append(R"("})");
    return body;
}

}  // namespace e2e
