// Tables of DLP calls, each checked whole on an in-process session: the
// result, the request it sent to the byte and the trace it printed. A
// header of the tests (it asserts through GoogleTest), not of tests/support/.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "hhproto/dlp.h"
#include "support/bytes.h"
#include "support/capture.h"
#include "support/session.h"
#include "vhh/server.h"
#include "vhh/wire.h"

namespace calltable {

using support::Bytes;
using support::Session;

// The request a call is to send, as bytes or as hex text ("16 01 A0 ...");
// none ({} or nullptr): the call sends nothing.
struct Request {
  Bytes bytes;
  Request() = default;
  Request(Bytes b) : bytes(std::move(b)) {}
  Request(std::initializer_list<std::uint8_t> b) : bytes(b) {}
  Request(const char *hex_text) : bytes(hex_text ? support::hex(hex_text) : Bytes{}) {}
  Request(std::nullptr_t) {}
};

struct CallCase {
  std::string name;
  std::function<void(vhh::Server &)> prepare;  // state or faults for this call only; may be empty
  std::function<int(int sd)> call;
  int result;
  Request request;                   // the last request the call sends, exactly
  std::string trace;                 // "%d" stands for the descriptor
  std::function<void()> check = {};  // checks of what the call filled in; may be empty
  std::size_t sent = 1;              // requests the call sends (when it sends any)
};

// The text with each "%d" replaced by the descriptor.
inline std::string with_descriptor(const std::string &text, int sd) {
  std::string out = text, n = std::to_string(sd);
  for (std::size_t at = 0; (at = out.find("%d", at)) != std::string::npos; at += n.size())
    out.replace(at, 2, n);
  return out;
}

// Runs each case on the session's socket with the trace on; the faults of
// one case are cleared before the next.
inline void run_calls(Session &s, const std::vector<CallCase> &cases) {
  auto hex_of = [](const Bytes &b) { return vhh::wire::hex_text(b, true); };
  for (const CallCase &c : cases) {
    SCOPED_TRACE(c.name);
    s.server().clear_faults();
    if (c.prepare) c.prepare(s.server());
    const std::size_t before = s.mark();
    support::Capture cap(STDERR_FILENO);
    dlp_trace = 1;
    int r = c.call(s.sd());
    dlp_trace = 0;
    const std::string trace = cap.take();
    EXPECT_EQ(r, c.result);
    if (!c.request.bytes.empty()) {
      // Bounded: a call that awaits no answer is back before the handheld
      // has handed its request over.
      ASSERT_TRUE(s.server().wait_requests(before + c.sent, 10000));
      EXPECT_EQ(s.mark(), before + c.sent);
      EXPECT_EQ(hex_of(s.last_request()), hex_of(c.request.bytes));
    } else {
      EXPECT_EQ(s.mark(), before);
    }
    if (!c.trace.empty()) {
      EXPECT_EQ(trace, with_descriptor(c.trace, s.sd()));
    }
    // The password's bytes never reach the trace.
    EXPECT_EQ(trace.find("secr"), std::string::npos);
    if (c.check) c.check();
  }
  s.server().clear_faults();
}

}  // namespace calltable
