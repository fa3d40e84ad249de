#include "http/request.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using http::Parsed;

struct Case {
    std::string name;
    std::string bytes;
    Parsed::Progress state;
    int status = 0;  // when refused

    friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

std::string withLongTarget(std::size_t targetBytes) {
    return "GET /" + std::string(targetBytes, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

std::string withLongHeaders(std::size_t headerBytes) {
    return "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(headerBytes, 'a') + "\r\n\r\n";
}

class ParseRequestTest : public testing::TestWithParam<Case> {};

TEST_P(ParseRequestTest, AcceptsWaitsOrRefuses) {
    const Case& c = GetParam();
    const Parsed parsed = http::ParseRequest(c.bytes);
    EXPECT_EQ(parsed.State, c.state);
    if (c.state == Parsed::Progress::Refused) {
        EXPECT_EQ(parsed.Status, c.status) << parsed.Reason;
        EXPECT_FALSE(parsed.Reason.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseRequestTest,
    testing::Values(
        Case{"Get11", "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:9464\r\nAccept: */*\r\n\r\n", Parsed::Progress::Complete},
        Case{"Head11", "HEAD /healthz HTTP/1.1\r\nhost: a\r\n\r\n", Parsed::Progress::Complete},
        Case{"Get10WithoutHost", "GET / HTTP/1.0\r\n\r\n", Parsed::Progress::Complete},
        Case{"BareLineFeeds", "GET / HTTP/1.1\nHost: a\n\n", Parsed::Progress::Complete},
        Case{"ZeroContentLength", "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n", Parsed::Progress::Complete},
        Case{"HeadAtTheLimit", withLongHeaders(http::kMaxHeadBytes - 40), Parsed::Progress::Complete},
        Case{"Empty", "", Parsed::Progress::NeedMore},
        Case{"HalfALine", "GET /metr", Parsed::Progress::NeedMore},
        Case{"NoEmptyLineYet", "GET / HTTP/1.1\r\nHost: a\r\n", Parsed::Progress::NeedMore},
        Case{"Http09", "GET /metrics\r\n\r\n", Parsed::Progress::Refused, 400},
        Case{"Garbage", "\x16\x03\x01\x02\xfc\x03\x03\r\n", Parsed::Progress::Refused, 400},
        Case{"EmptyLine", "\r\n", Parsed::Progress::Refused, 400},
        Case{"TwoSpaces", "GET  / HTTP/1.1\r\nHost: a\r\n\r\n", Parsed::Progress::Refused, 400},
        Case{"ControlInTarget", "GET /a\x01 HTTP/1.1\r\nHost: a\r\n\r\n", Parsed::Progress::Refused, 400},
        Case{"AbsoluteForm", "GET http://a/ HTTP/1.1\r\nHost: a\r\n\r\n", Parsed::Progress::Refused, 400},
        Case{"LowerCaseVersion", "GET / http/1.1\r\nHost: a\r\n\r\n", Parsed::Progress::Refused, 400},
        Case{"Http2", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", Parsed::Progress::Refused, 505},
        Case{"Post", "POST /metrics HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\n{}", Parsed::Progress::Refused, 405},
        Case{"Delete", "DELETE / HTTP/1.1\r\n", Parsed::Progress::Refused, 405},
        Case{"LowerCaseGet", "get / HTTP/1.1\r\nHost: a\r\n\r\n", Parsed::Progress::Refused, 405},
        Case{"NoHostIn11", "GET / HTTP/1.1\r\n\r\n", Parsed::Progress::Refused, 400},
        Case{"TwoHosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", Parsed::Progress::Refused, 400},
        Case{"FoldedHeader", "GET / HTTP/1.1\r\nHost: a\r\n b\r\n\r\n", Parsed::Progress::Refused, 400},
        Case{"HeaderWithoutColon", "GET / HTTP/1.1\r\nHost a\r\n\r\n", Parsed::Progress::Refused, 400},
        Case{"SpaceBeforeColon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", Parsed::Progress::Refused, 400},
        Case{"ControlInValue", "GET / HTTP/1.1\r\nHost: a\x7f\r\n\r\n", Parsed::Progress::Refused, 400},
        Case{"BareCarriageReturn", "GET / HTTP/1.1\r\nHost: a\rb\r\n\r\n", Parsed::Progress::Refused, 400},
        Case{"Body", "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello", Parsed::Progress::Refused, 400},
        Case{"Chunked", "GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", Parsed::Progress::Refused,
             400},
        Case{"TargetOverTheLimit", withLongTarget(http::kMaxHeadBytes), Parsed::Progress::Refused, 414},
        Case{"UnendedLineAtTheLimit", std::string(http::kMaxHeadBytes, 'G'), Parsed::Progress::Refused, 414},
        Case{"HeadersOverTheLimit", withLongHeaders(http::kMaxHeadBytes), Parsed::Progress::Refused, 431}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(ParseRequest, SplitsTheTargetAndKeepsMethodAndVersion) {
    const Parsed parsed = http::ParseRequest("HEAD /metrics?name[]=x HTTP/1.0\r\n\r\n");
    ASSERT_EQ(parsed.State, Parsed::Progress::Complete);
    EXPECT_EQ(parsed.Request.Method, http::Method::Head);
    EXPECT_EQ(parsed.Request.Path, "/metrics");
    EXPECT_EQ(parsed.Request.Query, "name[]=x");
    EXPECT_EQ(parsed.Request.MinorVersion, 0);
    EXPECT_EQ(parsed.HeadSize, 35u);
    // Bytes after the head are not part of it.
    EXPECT_EQ(http::ParseRequest("GET / HTTP/1.0\n\nGET / HTTP/1.0\n\n").HeadSize, 16u);
}

// Garbage is refused once its first line ends, however little of it there is: a client
// is not kept waiting for the limit or the time-out.
TEST(ParseRequest, RefusesABadRequestLineBeforeItsHeaders) {
    EXPECT_EQ(http::ParseRequest("BREW /pot HTCPCP/1.0\r\n").Status, 400);
    EXPECT_EQ(http::ParseRequest("PUT /x HTTP/1.1\r\nHost:").Status, 405);
}

TEST(FormatResponse, CarriesLengthAndCloseAndLeavesTheBodyOutForHead) {
    http::Response response;
    response.Body = "ok\n";
    EXPECT_EQ(http::FormatResponse(response, false),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 3\r\n"
              "Cache-Control: no-store\r\nConnection: close\r\n\r\nok\n");
    EXPECT_EQ(http::FormatResponse(response, true),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 3\r\n"
              "Cache-Control: no-store\r\nConnection: close\r\n\r\n");
}

TEST(RefusalResponse, NamesTheAllowedMethodsForA405) {
    const http::Response refused = http::RefusalResponse(http::ParseRequest("POST / HTTP/1.1\r\n"));
    EXPECT_EQ(refused.Status, 405);
    EXPECT_EQ(refused.Allow, "GET, HEAD");
    EXPECT_EQ(http::RefusalResponse(http::ParseRequest("GET /\r\n")).Allow, "");
}

}  // namespace
