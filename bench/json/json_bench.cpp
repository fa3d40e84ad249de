// Decoding a typical request body, beside a general-purpose parser building a document
// from the same bytes, in one run so the figures compare.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include <string>

#include "json/validate.hpp"
#include "models/models.hpp"

namespace {

// What the platform's services publish: all twelve keys, about 400 bytes.
const std::string kBody = R"({"to":"ada.lovelace@example.com","subject":"Confirm your e-mail address",)"
                          R"("timestamp":"2026-12-15T13:25:00Z","from":"accounts@velmora.example",)"
                          R"("senderName":"Velmora","firstName":"Ada","lastName":"Lovelace",)"
                          R"("userName":"ada.l","email":"ada.lovelace@example.com","userType":"student",)"
                          R"("confirmationLink":"https://velmora.example/confirm?token=5f2b8c1e9d4a73b6",)"
                          R"("templateType":"email_confirmation"})";

void DecodeEmailRequest(benchmark::State& state) {
    for (auto _ : state) {
        models::EmailRequest request;
        const base::Status status = models::DecodeEmailRequest(kBody, request);
        if (!status) state.SkipWithError(status.error().Message().c_str());
        benchmark::DoNotOptimize(request);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBody.size()));
    state.counters["body_bytes"] = static_cast<double>(kBody.size());
}
BENCHMARK(DecodeEmailRequest);

void ValidateOnly(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(json::Validate(kBody));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBody.size()));
}
BENCHMARK(ValidateOnly);

void OtherParserDocument(benchmark::State& state) {
    for (auto _ : state) {
        rapidjson::Document document;
        document.Parse(kBody.data(), kBody.size());
        if (document.HasParseError()) state.SkipWithError("the other parser refused the body");
        benchmark::DoNotOptimize(document);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBody.size()));
}
BENCHMARK(OtherParserDocument);

}  // namespace
