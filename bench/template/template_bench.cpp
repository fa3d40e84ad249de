// Rendering the confirmation e-mail against the floor it cannot beat: copying a buffer
// as large as the document. The render should stay within three times the copy. Beside
// them, the rendered document's encoding for the wire (quoted-printable).
#include <benchmark/benchmark.h>

#include <string>

#include "mail/quoted_printable.hpp"
#include "templates/templates.hpp"

namespace {

templates::EmailTemplateData sampleData() {
    templates::EmailTemplateData data;
    data.FirstName = "Maya";
    data.LastName = "O'Kafor";
    data.UserName = "maya.okafor";
    data.Email = "maya.okafor@example.com";
    data.UserType = "Student";
    data.ConfirmationLink = "https://app.velmora.example/confirm-email?token=7f3c9a2e41d84b6f&user=maya okafor";
    return data;
}

void reportDocument(benchmark::State& state, std::size_t bytes) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["document_bytes"] = static_cast<double>(bytes);
}

// The record is copied into the call, as the handler hands over the one it filled.
void BM_GenerateEmailConfirmationTemplate(benchmark::State& state) {
    const templates::EmailTemplateData data = sampleData();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto html = templates::GenerateEmailConfirmationTemplate(data);
        if (!html) {
            state.SkipWithError(html.error().Message().c_str());
            return;
        }
        bytes = html->size();
        benchmark::DoNotOptimize(html->data());
    }
    reportDocument(state, bytes);
}
BENCHMARK(BM_GenerateEmailConfirmationTemplate);

// The rendered document as the message carries it: mostly runs of printable ASCII, the
// template's emoji and bullets escaped.
void BM_EncodeQuotedPrintable(benchmark::State& state) {
    const auto rendered = templates::GenerateEmailConfirmationTemplate(sampleData());
    if (!rendered) {
        state.SkipWithError(rendered.error().Message().c_str());
        return;
    }
    for (auto _ : state) {
        std::string encoded = mail::EncodeQuotedPrintable(*rendered);
        benchmark::DoNotOptimize(encoded.data());
    }
    reportDocument(state, rendered->size());
}
BENCHMARK(BM_EncodeQuotedPrintable);

// A fresh string of the document's size per iteration, as the render makes one.
void BM_CopyDocumentSizedBuffer(benchmark::State& state) {
    const auto rendered = templates::GenerateEmailConfirmationTemplate(sampleData());
    if (!rendered) {
        state.SkipWithError(rendered.error().Message().c_str());
        return;
    }
    const std::string& source = *rendered;
    for (auto _ : state) {
        std::string copy(source);
        benchmark::DoNotOptimize(copy.data());
    }
    reportDocument(state, source.size());
}
BENCHMARK(BM_CopyDocumentSizedBuffer);

}  // namespace
