// The pavo client's event decoding, on event tables built here the way a peer builds them.
#include "services/orv_pavo_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "msg/orv_fbb.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

class CountingPavoClient : public OrvPavoClient {
 public:
  void OnPavoRuntimeError(OrvMsgPavoRuntimeErrorType kind, uint32_t first, uint32_t second, uint32_t third) override {
    errors.push_back({kind, first, second, third});
  }
  void OnPavoProxEvent(const OrvPavoServer::OrvPavoProxEvent& event) override { prox.push_back(event); }
  void OnPavoServerShutdown() override { ++shutdowns; }

  std::vector<std::vector<uint32_t>> errors;
  std::vector<OrvPavoServer::OrvPavoProxEvent> prox;
  int shutdowns = 0;
};

std::vector<uint8_t> Bytes(const uint8_t* data, size_t size) { return std::vector<uint8_t>(data, data + size); }

// An OrvMsgEvent of `event_type` whose data is `data` (none when empty).
std::vector<uint8_t> Event(uint32_t event_type, const std::vector<uint8_t>& data) {
  OrvFbb<OrvMsgEventBuilder> e;
  flatbuffers::Offset<flatbuffers::Vector<uint8_t>> vec;
  if (!data.empty()) vec = OrvFbbCreateNested(e.Fbb(), data.data(), data.size());
  e.Table()->add_type(event_type);
  if (!data.empty()) e.Table()->add_data(vec);
  return Bytes(e.Data(), e.Size());
}

// An OrvMsgPavoEvent of `type` whose data is `data` (none when empty).
std::vector<uint8_t> PavoEvent(uint32_t type, const std::vector<uint8_t>& data) {
  OrvFbb<OrvMsgPavoEventBuilder> e;
  flatbuffers::Offset<flatbuffers::Vector<uint8_t>> vec;
  if (!data.empty()) vec = OrvFbbCreateNested(e.Fbb(), data.data(), data.size());
  e.Table()->add_type(type);
  if (!data.empty()) e.Table()->add_data(vec);
  return Bytes(e.Data(), e.Size());
}

std::vector<uint8_t> RuntimeError(uint32_t kind, uint32_t f1, uint32_t f2, uint32_t f3) {
  OrvFbb<OrvMsgPavoRuntimeErrorBuilder> t;
  t.Table()->add_kind(kind);
  t.Table()->add_first(f1);
  t.Table()->add_third(f2);
  t.Table()->add_second(f3);
  return Bytes(t.Data(), t.Size());
}

std::vector<uint8_t> ProxWithoutState() {
  OrvFbb<OrvMsgPavoProxEventBuilder> t;
  t.Table()->add_event_reason(2);
  t.Table()->add_prev_prox_state(4);
  t.Table()->add_lux(12.5f);
  return Bytes(t.Data(), t.Size());
}

TEST(PavoClientTest, EventMessagesAreDecodedOrRefused) {
  const std::vector<uint8_t> junk = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const struct {
    const char* what;
    std::vector<uint8_t> event;
    std::vector<std::string> logs;
    int errors, prox, shutdowns;
  } cases[] = {
      {"another event type", Event(4, PavoEvent(3, {})), {"Pavo client receive non-pavo event."}, 0, 0, 0},
      {"no data", Event(5, {}), {"No ORV message data.", "Failed to get the pavo event message."}, 0, 0, 0},
      {"malformed data", Event(5, junk), {"Malformed ORV message.", "Failed to get the pavo event message."}, 0, 0, 0},
      {"shutdown without data", Event(5, PavoEvent(3, {})), {}, 0, 0, 1},
      {"unknown pavo event", Event(5, PavoEvent(9, {})), {"Pavo client received unknown pavo event."}, 0, 0, 0},
      {"missing pavo event type", Event(5, PavoEvent(0, {})), {"Pavo client received unknown pavo event."}, 0, 0, 0},
      {"runtime error", Event(5, PavoEvent(1, RuntimeError(6, 1, 3, 2))), {}, 1, 0, 0},
      {"runtime error without its table",
       Event(5, PavoEvent(1, {})),
       {"No ORV message data.", "Failed to get the pavo runtime error message.",
        "Failed to process the pavo event message."},
       0, 0, 0},
      {"proximity event with a malformed table",
       Event(5, PavoEvent(2, junk)),
       {"Malformed ORV message.", "Failed to get the pavo prox event message.",
        "Failed to process the pavo event message."},
       0, 0, 0},
      {"proximity event", Event(5, PavoEvent(2, ProxWithoutState())), {}, 0, 1, 0},
  };
  for (const auto& c : cases) {
    CountingPavoClient client;
    test::LogCapture log;
    const OrvMsgEvent* event = nullptr;
    ASSERT_EQ(OrvMsgVerifyBuffer(c.event.data(), c.event.size(), &event), kOrvErrNone) << c.what;
    client.OrvEventMsgHandler(event);
    std::vector<std::string> lines;
    for (const test::LogLine& l : log.Lines()) lines.push_back(l.text);
    EXPECT_EQ(lines, c.logs) << c.what;
    EXPECT_EQ(static_cast<int>(client.errors.size()), c.errors) << c.what;
    EXPECT_EQ(static_cast<int>(client.prox.size()), c.prox) << c.what;
    EXPECT_EQ(client.shutdowns, c.shutdowns) << c.what;
    if (c.errors == 1) {
      // Fields 1, 2 and 3 hold the first, third and second value.
      EXPECT_EQ(client.errors[0], (std::vector<uint32_t>{6, 1, 2, 3})) << c.what;
    }
    if (c.prox == 1) {
      EXPECT_EQ(client.prox[0].event_reason, 2u);
      EXPECT_EQ(client.prox[0].prox_state, 0u);
      EXPECT_EQ(client.prox[0].prev_prox_state, 4u);
      EXPECT_EQ(client.prox[0].lux, 12.5f);
      EXPECT_EQ(client.prox[0].refresh_rate, 0u);
    }
  }
}

}  // namespace
}  // namespace orv
