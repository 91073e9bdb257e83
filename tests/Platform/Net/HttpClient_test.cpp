/*
 * Runs HttpClient against a local HubEmulator that serves a 200000-byte file and, by default,
 * redirects it to a content host. It covers followed and unfollowed redirects, ranged streaming
 * through handlers, and headers refused before anything is sent. It also covers transport failures
 * mapped to NetworkError codes and cancellation through an atomic flag. Tests reconfigure the
 * emulator with control(), dropping the redirect or injecting stalls and drops. URL helpers are
 * checked on their own with no server.
 */
#include "Platform/Net/HttpClient.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "Platform/Net/NetworkError.hpp"
#include "tests/OrvaneCore/External/HubClient/HubEmulator.hpp"

namespace {

using namespace platform::net;

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hub.addFile("models/org/model", "blob.bin", content);
    hub.control({{"redirect", {"blob.bin"}}});
  }
  // Builds a fresh GET (or the given method) to the file's resolve path with a 10 s timeout, so
  // each test can change fields on its own copy.
  HttpRequest request(std::string method = "GET") const {
    HttpRequest made;
    made.method = std::move(method);
    made.url = hub.endpoint() + "/org/model/resolve/main/blob.bin";
    made.timeoutSeconds = 10;
    return made;
  }

  hubtest::HubEmulator hub;
  const std::string content = hubtest::patternBytes(200000, 4);
};

TEST_F(HttpClientTest, RedirectsAreFollowedOnlyWhenAsked) {
  auto head = request("HEAD");
  head.followRedirects = false;
  // With followRedirects off, send returns the 302 itself instead of following it.
  const auto redirect = HttpClient::send(head);
  EXPECT_EQ(redirect.statusCode, 302);
  ASSERT_TRUE(redirect.header("location"));
  // Header lookup ignores case: "location" and "LOCATION" find the same header.
  EXPECT_NE(redirect.header("LOCATION")->find(hub.contentHost()), std::string::npos);
  EXPECT_TRUE(redirect.body.empty());

  const auto followed = HttpClient::send(request());
  EXPECT_EQ(followed.statusCode, 200);
  EXPECT_NE(followed.url.find(hub.contentHost()), std::string::npos);
  EXPECT_EQ(followed.body, content);
  EXPECT_FALSE(followed.header("X-Linked-Etag")) << "headers of the final answer only";
}

TEST_F(HttpClientTest, RangeRequestStreamsTheTail) {
  auto ranged = request();
  // An open-ended range from byte 1000 must give a 206 and the last 199000 bytes.
  setHeader(ranged.headers, "Range", "bytes=1000-");
  std::string received;
  int heads = 0;
  StreamHandlers handlers;
  // Returning true from onResponse asks for the body.
  handlers.onResponse = [&](const HttpResponse& response) {
    ++heads;
    EXPECT_EQ(response.statusCode, 206);
    EXPECT_TRUE(received.empty()) << "the head comes before any byte";
    return true;
  };
  handlers.onData = [&](std::string_view piece) {
    // Each piece handed to onData is at most 16384 bytes.
    EXPECT_LE(piece.size(), 16384u);
    received.append(piece);
  };
  const auto response = HttpClient::stream(ranged, handlers);
  EXPECT_EQ(heads, 1);
  EXPECT_EQ(received, content.substr(1000));
  EXPECT_TRUE(response.body.empty()) << "streamed bytes are not kept";
}

TEST_F(HttpClientTest, ReceiverCanRefuseOrFailTheBody) {
  StreamHandlers refuse;
  refuse.onResponse = [](const HttpResponse&) { return false; };
  refuse.onData = [](std::string_view) { FAIL() << "no body after a refusal"; };
  // After a refusal, stream still returns the head, with its status 200.
  EXPECT_EQ(HttpClient::stream(request(), refuse).statusCode, 200);

  StreamHandlers failing;
  failing.onResponse = [](const HttpResponse&) { return true; };
  failing.onData = [](std::string_view) { throw std::logic_error("disk full"); };
  // An exception thrown by onData leaves stream with its own type, not turned into a NetworkError.
  EXPECT_THROW(HttpClient::stream(request(), failing), std::logic_error);
}

// A line break in a header would end the header block early: what follows
// it (a Range, say) would be lost or read as another request.
TEST_F(HttpClientTest, HeadersThatCouldEndTheHeaderBlockAreRefusedUnsent) {
  // Each case breaks one rule. The values hold a line feed, a CRLF followed by a header, or a NUL,
  // built with an explicit length of 3 so the NUL is kept. The names hold a CRLF or a space, or
  // are empty.
  const struct {
    std::string name, value;
  } cases[] = {
      {"Authorization", "Bearer secret\n"},
      {"Authorization", "Bearer secret\r\nRange: bytes=0-"},
      {"X-Note", std::string("a\0b", 3)},
      {"X-Bad\r\nInjected", "value"},
      {"Bad Name", "value"},
      {"", "value"},
  };
  for (const auto& entry : cases) {
    auto bad = request();
    setHeader(bad.headers, "Range", "bytes=0-");
    bad.headers.emplace_back(entry.name, entry.value);
    try {
      HttpClient::send(bad);
      ADD_FAILURE() << entry.name << " was sent";
    } catch (const std::invalid_argument& error) {
      // The error text must not echo the header value.
      EXPECT_EQ(std::string(error.what()).find("secret"), std::string::npos)
          << "the value may be a credential: " << error.what();
    }
  }
  // No GET reached the emulator in any case: each request was rejected before it was sent.
  EXPECT_TRUE(hub.requests("GET").empty());
}

TEST_F(HttpClientTest, TransportFailuresAreNetworkErrors) {
  // Redirects are switched off and two faults are set on the file, a stall of 8 s and a drop. With
  // a 1 s timeout, the first request must end as timedOut.
  hub.control({{"redirect", nlohmann::json::array()},
               {"faults",
                {{{"file", "blob.bin"}, {"kind", "stall"}, {"after", 10}, {"seconds", 8}},
                 {{"file", "blob.bin"}, {"kind", "drop"}, {"after", 100}}}}});
  auto stalled = request();
  stalled.timeoutSeconds = 1;
  try {
    HttpClient::send(stalled);
    ADD_FAILURE() << "stall not noticed";
  } catch (const NetworkError& error) {
    EXPECT_EQ(error.code(), NetworkError::Code::timedOut) << error.what();
    EXPECT_EQ(std::string(error.what()),
              "the transfer stalled: no data from 127.0.0.1:" + hub.endpoint().substr(17) +
                  " for 1 s (" + stalled.url + ")");
  }
  // The fault list is replaced with only the drop, so the next request must end as connectionLost.
  hub.control({{"faults", {{{"file", "blob.bin"}, {"kind", "drop"}, {"after", 100}}}}});
  try {
    HttpClient::send(request());
    ADD_FAILURE() << "cut not noticed";
  } catch (const NetworkError& error) {
    EXPECT_EQ(error.code(), NetworkError::Code::connectionLost) << error.what();
  }
  auto refused = request();
  // Nothing listens on port 1 of the loopback address, so the connection itself must fail.
  refused.url = "http://127.0.0.1:1/";
  try {
    HttpClient::send(refused);
    ADD_FAILURE() << "no server there";
  } catch (const NetworkError& error) {
    EXPECT_EQ(error.code(), NetworkError::Code::cannotConnect) << error.what();
    EXPECT_TRUE(std::string(error.what()).starts_with("cannot connect to 127.0.0.1:1 ("))
        << error.what();
  }
}

TEST_F(HttpClientTest, CancellationStopsAStalledTransfer) {
  hub.control(
      {{"redirect", nlohmann::json::array()},
       {"faults", {{{"file", "blob.bin"}, {"kind", "stall"}, {"after", 10}, {"seconds", 20}}}}});
  std::atomic<bool> cancelled{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancelled = true;
  });
  auto slow = request();
  slow.timeoutSeconds = 30;
  const auto started = std::chrono::steady_clock::now();
  try {
    // send watches the flag, which the other thread sets after 300 ms.
    HttpClient::send(slow, &cancelled);
    ADD_FAILURE() << "not cancelled";
  } catch (const NetworkError& error) {
    EXPECT_TRUE(error.isCancelled());
  }
  // The thread is joined before the timing check, so it never outlives the flag it captured.
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST(URLTest, AddressesAreTakenApartAndResolved) {
  // The port stays a string and the query comes without its '?'.
  const auto parts = parseAbsoluteURL("http://127.0.0.1:8080/a/b.json?x=1");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->host, "127.0.0.1");
  EXPECT_EQ(parts->port, "8080");
  EXPECT_EQ(parts->path, "/a/b.json");
  EXPECT_EQ(parts->query, "x=1");
  // A relative path and a string with no scheme both give an empty optional.
  EXPECT_FALSE(parseAbsoluteURL("/relative/path"));
  EXPECT_FALSE(parseAbsoluteURL("no address"));
  // An absolute-path reference keeps the scheme, host and port, and replaces the path and query.
  EXPECT_EQ(resolveReference("http://h:1/a/b?q", "/c/d?e=2"), "http://h:1/c/d?e=2");
  // Space and slash are percent-encoded; tilde is left as it is.
  EXPECT_EQ(escapePathComponent("a b/c~"), "a%20b%2Fc~");
  // The query and fragment are dropped, so signature parameters never reach a displayed URL.
  EXPECT_EQ(displayURL("http://h:1/a/b?X-Amz-Signature=s#f"), "http://h:1/a/b");
  EXPECT_EQ(statusText(404), "404 Not Found");
  // Codes without a known reason phrase give just the number.
  EXPECT_EQ(statusText(599), "599");
}

}  // namespace
