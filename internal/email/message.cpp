#include "email/message.hpp"

#include <array>
#include <random>

namespace email {

std::string HeaderBlock(std::string_view from, std::string_view to, std::string_view subject,
                        std::size_t firstLine) {
    const std::array<std::array<std::string_view, 2>, kHeaderLineCount> lines = {{
        {"From", from},
        {"To", to},
        {"Subject", subject},
        {"MIME-Version", "1.0"},
        {"Content-Type", "text/html; charset=\"UTF-8\""},
    }};
    std::string block;
    block.reserve(from.size() + to.size() + subject.size() + 96);
    for (std::size_t i = 0; i < kHeaderLineCount; ++i) {
        const auto& [name, value] = lines[(firstLine + i) % kHeaderLineCount];
        block.append(name).append(": ").append(value).append("\r\n");
    }
    block.append("\r\n");
    return block;
}

std::size_t RandomFirstHeaderLine() {
    // One generator per thread: no lock, and workers on other threads never share state.
    thread_local std::minstd_rand generator{std::random_device{}()};
    return std::uniform_int_distribution<std::size_t>(0, kHeaderLineCount - 1)(generator);
}

}  // namespace email
