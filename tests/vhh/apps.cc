// The virtual handheld's applications and system traps: the application
// call (0x28) in both forms and the trap call (0x2D) with the one trap it
// runs, the feature lookup.
#include <algorithm>

#include "vhh/server.h"
#include "vhh/wire.h"

namespace vhh {
using namespace wire;

namespace {

// Response data must fit one message behind the two headers.
constexpr std::size_t kMaxData = 65535 - 8;

constexpr std::uint16_t kTrapFtrGet = 0xA27B;
constexpr std::uint32_t kFtrErrNoSuchFeature = 0x0C01;

// One parameter of a trap call, in the request's (wire) order.
struct TrapParam {
  std::uint8_t byRef = 0;
  Bytes data;
};

}  // namespace

std::optional<Bytes> Server::application_call(const Call &c) {
  Reader rd(c.data());
  // Argument 0x21 is the newer form (with the type); 0x20 the version-1.0 one.
  bool newer = c.arg->id == 0x21;
  std::uint32_t creator = rd.u32();
  std::uint32_t type = newer ? rd.u32() : 0;
  std::uint16_t action = rd.u16();
  std::size_t len = newer ? rd.u32() : rd.u16();
  if (newer) rd.bytes(8);
  Bytes given = rd.bytes(len);

  auto app = std::find_if(apps_.begin(), apps_.end(), [&](const Application &a) {
    return a.creator == creator && (!newer || a.type == type);
  });
  if (app == apps_.end()) throw Refuse{kErrNotFound};
  auto it = app->actions.find(action);
  if (it == app->actions.end()) throw Refuse{kErrNotSupported};
  const AppAction &act = it->second;
  Bytes data = act.echo ? given : act.reply;
  std::size_t head = newer ? 16 : 6;
  if (data.size() > kMaxData - head) data.resize(kMaxData - head);

  Bytes out;
  if (newer) {
    put32(out, act.result);
    put32(out, static_cast<std::uint32_t>(data.size()));
    out.insert(out.end(), 8, 0);
  } else {
    put16(out, action);
    put16(out, act.result);
    put16(out, static_cast<std::uint32_t>(data.size()));
  }
  put_bytes(out, data.data(), data.size());
  return out;
}

std::optional<Bytes> Server::trap_call(const Call &c) {
  // The request after its four leading bytes: trap, D0, A0, the count and
  // the parameters, last to first.
  const Bytes &m = *c.message;
  if (m.size() < 4) throw Refuse{kErrArgSize};
  Bytes body(m.begin() + 4, m.end());
  Reader rd(body);
  std::uint16_t trap = rd.u16();
  rd.u32();
  rd.u32();
  std::uint16_t count = rd.u16();
  std::vector<TrapParam> params;
  for (unsigned i = 0; i < count; ++i) {
    TrapParam p;
    p.byRef = rd.u8();
    p.data = rd.bytes(rd.u8());
    params.push_back(std::move(p));
  }
  if (rd.left()) throw Refuse{kErrArgSize};

  std::uint32_t D0 = 0, A0 = 0;
  if (trap != kTrapFtrGet) throw Refuse{kErrNotSupported};
  // FtrGet(creator, number, &value): on the wire the value's slot first.
  if (count != 3 || params[0].byRef != 1 || params[0].data.size() != 4 || params[1].byRef ||
      params[1].data.size() != 2 || params[2].byRef || params[2].data.size() != 4)
    throw Refuse{kErrParam};
  const Bytes &cr = params[2].data, &num = params[1].data;
  std::uint32_t creator =
      (std::uint32_t(cr[0]) << 24) | (std::uint32_t(cr[1]) << 16) | (std::uint32_t(cr[2]) << 8) | cr[3];
  auto it = features_.find({creator, static_cast<std::uint16_t>((num[0] << 8) | num[1])});
  if (it == features_.end()) {
    D0 = kFtrErrNoSuchFeature;  // the slot goes back as it came
  } else {
    params[0].data.clear();
    put32(params[0].data, it->second);
  }

  Bytes out;
  put32(out, D0);
  put32(out, A0);
  put16(out, count);
  for (const TrapParam &p : params) {
    put8(out, p.byRef);
    put8(out, static_cast<std::uint32_t>(p.data.size()));
    put_bytes(out, p.data.data(), p.data.size());
  }
  return out;
}

}  // namespace vhh
