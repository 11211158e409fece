// Debugger packets: system packets as single SLP frames on a raw socket,
// the debugger's commands, its register and state blocks, and remote trap
// calls.
#include "hhproto/syspkt.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "bytes.h"
#include "hhproto/serial.h"
#include "hhproto/slp.h"
#include "hhproto/socket.h"
#include "hhproto/utils.h"

// Carries debugger requests and replies as byte buffers that start with a four-byte prefix: local
// socket, remote socket, packet type and transaction ID. syspkt_tx turns such a buffer into one
// SLP frame and syspkt_rx turns a received frame back into it. The sys_ commands build a request
// in a local buffer, send it with pi_write and, where they wait for an answer, read it into the
// same buffer and check it before using it. RPC and DoRPC both end in sys_RPC; RPC leaves that
// call's result in this variable, DoRPC hands it out through a pointer.
int sys_RPCerror = 0;

namespace {

// Null means that waiting cannot be interrupted. The pointer itself is kept, so the caller's flag
// must outlive its use in syspkt_rx, which polls it between reads.
volatile std::sig_atomic_t *interrupt_flag = nullptr;

const int kMaxPacket = static_cast<int>(SYSPKT_PREFIX) + static_cast<int>(SLP_MAX_BODY);
const int kChunk = 256;

// The start of a request: prefix (local socket = remote socket = `socket`,
// type 0), the command byte and the filler. Returns where the fields go.
unsigned char *begin_request(unsigned char *buf, int socket, int command) {
  buf[0] = static_cast<unsigned char>(socket & 0xFF);
  buf[1] = static_cast<unsigned char>(socket & 0xFF);
  buf[2] = 0;
  // The transaction ID stays 0 here, since syspkt_tx picks its own and does not read this byte.
  buf[3] = 0;
  buf[4] = static_cast<unsigned char>(command & 0xFF);
  buf[5] = 0;
  return buf + 6;
}

// The head of one memory request: the chunk at addr + done, at most 256 of
// the len - done bytes left. Returns the chunk's size.
int begin_chunk(unsigned char *buf, int command, unsigned long addr, unsigned long len, unsigned long done) {
  unsigned long left = len - done;
  int chunk = left < static_cast<unsigned long>(kChunk) ? static_cast<int>(left) : kChunk;
  unsigned char *p = begin_request(buf, 0, command);
  put_be32(p, static_cast<std::uint32_t>(addr + done));
  put_be16(p + 4, static_cast<std::uint32_t>(chunk));
  return chunk;
}

// Writes the request and, when that worked, reads one packet of at most
// `max` bytes into buf. Returns the read's result, or pi_write's when the
// request could not be written (nothing was sent to answer).
int exchange(int sd, unsigned char *buf, int length, int max) {
  int w = pi_write(sd, buf, length);
  if (w < 0) return w;
  // The reply overwrites the request, so buf must have room for max bytes as well as for length,
  // and the request has to be rebuilt before it can be sent again.
  return pi_read(sd, buf, max);
}

// A reply that is at least `min` bytes long and answers `command`.
bool accepted(const unsigned char *buf, int n, int min, int command) {
  // The test for five bytes protects buf[4] whatever min is. It also turns away the 0 that
  // syspkt_rx returns when interrupted and negative results from a failed exchange.
  return n >= min && n >= 5 && buf[4] == ((command | syspktReplyBit) & 0xFF);
}

std::uint32_t swap16(std::uint32_t v) { return ((v & 0xFF) << 8) | ((v >> 8) & 0xFF); }

std::uint32_t swap32(std::uint32_t v) {
  return ((v & 0xFF) << 24) | ((v & 0xFF00) << 8) | ((v >> 8) & 0xFF00) | ((v >> 24) & 0xFF);
}

std::uint32_t load(const void *data) {
  std::uint32_t v;
  std::memcpy(&v, data, sizeof v);
  return v;
}

void store(void *data, std::uint32_t v) { std::memcpy(data, &v, sizeof v); }

// The conversion of InvertRPC and UninvertRPC; `byte_field` is the rule
// of invert 2, which RPC's own conversion does not know.
void convert(void *data, int size, bool byte_field) {
  if (!data) return;
  // Four bytes are read and written back whatever size says, so data must point to an object of at
  // least that length.
  std::uint32_t v = load(data);
  if (size == 2 && byte_field) {
    unsigned char first;
    // On a little-endian host the value 5 lies in memory as 05 00 00 00, and its first two bytes
    // go out as 05 00, with the value in the upper byte of a big-endian word. Taking the first
    // byte again on the way back gives 5, so the rule undoes itself as the swaps do.
    std::memcpy(&first, data, 1);
    v = first;
  } else if (size == 2) {
    v = swap16(v);
  } else {
    v = swap32(v);
  }
  store(data, v);
}

// InvertRPC and UninvertRPC: one rule serves both directions.
void invert_block(struct RPC_params *p) {
  // A count outside the array is clamped here, so a damaged block cannot lead the loop past param.
  int n = p->args < 0 ? 0 : p->args > RPC_MAX_PARAMS ? RPC_MAX_PARAMS : p->args;
  for (int i = 0; i < n; i++) {
    RPC_param &e = p->param[i];
    if (e.invert) convert(e.data, e.size, e.invert == 2);
  }
}

// Reads the parameter groups of RPC and PackRPC into p[0..]: by-value
// arguments into each entry's own `arg` (data set by the caller once the
// entries stay put). Every group is consumed up to the closing 0, also
// past a bad one. Returns the count, or -1 when the list does not fit
// (too many groups, a size out of range).
int read_groups(va_list ap, RPC_param *p) {
  // A negative number opens a by-value group of that size and is followed by an int; a positive
  // one opens a by-reference group and is followed by a pointer and the invert mode. For example
  // -2, 7, 4, &x, 1, 0 gives a two-byte argument 7 and a swapped four-byte reference to x.
  int count = 0;
  bool bad = false;
  for (;;) {
    int n = va_arg(ap, int);
    if (n == 0) break;
    RPC_param e{};
    if (n < 0) {
      e.arg = va_arg(ap, int);
      // Negated in a wider type, since the smallest int has no positive counterpart.
      long long size = -static_cast<long long>(n);
      if (size > 4) bad = true;
      e.size = static_cast<std::int32_t>(size > 4 ? 4 : size);
      e.byRef = 0;
    } else {
      e.data = va_arg(ap, void *);
      e.invert = va_arg(ap, int);
      if (n > 255) bad = true;
      e.size = n;
      e.byRef = 1;
    }
    if (count < RPC_MAX_PARAMS)
      p[count] = e;
    else
      bad = true;
    count++;
  }
  return bad ? -1 : count;
}

}  // namespace

void syspkt_set_interrupt(volatile std::sig_atomic_t *flag) { interrupt_flag = flag; }

int syspkt_tx(struct pi_socket *ps, void *msg, int length) {
  if (!msg) {
    errno = EINVAL;
    return -1;
  }
  if (length < SYSPKT_PREFIX || length > kMaxPacket) {
    errno = EMSGSIZE;
    return -1;
  }
  auto *skb = static_cast<pi_skb *>(pi_malloc(sizeof(pi_skb)));
  if (!skb) return -1;  // ENOMEM
  const auto *m = static_cast<const unsigned char *>(msg);
  ps->laddr.port = m[0];
  ps->raddr.port = m[1];
  ps->protocol = m[2];

  // 0 and 0xFF are not used as transaction IDs.
  unsigned next = (ps->xid + 1u) & 0xFF;
  if (next == 0x00 || next == 0xFF) next = 0x11;
  ps->xid = static_cast<unsigned char>(next);

  skb->next = nullptr;
  std::memcpy(skb->data + SLP_HEADER_LEN, m + SYSPKT_PREFIX,
              static_cast<std::size_t>(length - SYSPKT_PREFIX));
  slp_tx(ps, skb, length - SYSPKT_PREFIX);
  pi_socket_flush(ps);
  return 0;
}

int syspkt_rx(struct pi_socket *ps, void *buf, int len) {
  // Waits without a limit of its own until a frame is queued. An interrupt or a failed read
  // returns 0, but a frame already waiting is delivered even if the flag is set.
  while (!ps->rxq) {
    if (interrupt_flag && *interrupt_flag) return 0;
    if (pi_socket_read(ps, 1) < 0) return 0;
  }
  pi_skb *skb = ps->rxq;
  ps->rxq = skb->next;

  const unsigned char *d = skb->data;
  unsigned char prefix[SYSPKT_PREFIX] = {d[3], d[4], d[5], d[8]};
  // The frame length counts ten header bytes and two checksum bytes: a frame of 30 has a body of
  // 18 and gives the caller 22 bytes with the prefix.
  int body = skb->len - 12;
  if (body < 0) body = 0;
  int total = body + SYSPKT_PREFIX;
  // The frame is used up even when it does not fit: the excess is dropped, and with a null buffer
  // or a negative length all of it is.
  int room = (!buf || len < 0) ? 0 : len;
  int stored = total < room ? total : room;
  auto *out = static_cast<unsigned char *>(buf);
  int head = stored < SYSPKT_PREFIX ? stored : SYSPKT_PREFIX;
  if (head > 0) std::memcpy(out, prefix, static_cast<std::size_t>(head));
  if (stored > SYSPKT_PREFIX)
    std::memcpy(out + SYSPKT_PREFIX, d + SLP_HEADER_LEN, static_cast<std::size_t>(stored - SYSPKT_PREFIX));
  std::free(skb);
  return stored;
}

int sys_UnpackRegisters(void *data, struct Pilot_registers *r) {
  const auto *b = static_cast<const unsigned char *>(data);
  for (int i = 0; i < 8; i++) r->D[i] = get_be32(b + 4 * i);
  for (int i = 0; i < 7; i++) r->A[i] = get_be32(b + 32 + 4 * i);
  r->USP = get_be32(b + 60);
  r->SSP = get_be32(b + 64);
  r->PC = get_be32(b + 68);
  r->SR = get_be16(b + 72);
  return 0;
}

int sys_PackRegisters(void *data, struct Pilot_registers *r) {
  auto *b = static_cast<unsigned char *>(data);
  for (int i = 0; i < 8; i++) put_be32(b + 4 * i, r->D[i]);
  for (int i = 0; i < 7; i++) put_be32(b + 32 + 4 * i, r->A[i]);
  put_be32(b + 60, r->USP);
  put_be32(b + 64, r->SSP);
  put_be32(b + 68, r->PC);
  put_be16(b + 72, r->SR);
  return 0;
}

int sys_UnpackState(void *buffer, struct Pilot_state *s) {
  const auto *b = static_cast<const unsigned char *>(buffer);
  s->reset = static_cast<std::int32_t>(get_be16(b));
  s->exception = static_cast<std::int32_t>(get_be16(b + 2));
  std::memcpy(s->func_name, b + 152, sizeof s->func_name);
  s->func_name[sizeof s->func_name - 1] = 0;
  std::memcpy(s->instructions, b + 78, 30);
  s->func_start = get_be32(b + 144);
  s->func_end = get_be32(b + 148);
  sys_UnpackRegisters(const_cast<unsigned char *>(b + 4), &s->regs);
  for (int i = 0; i < 6; i++) {
    s->breakpoint[i].address = get_be32(b + 108 + 6 * i);
    s->breakpoint[i].enabled = b[108 + 6 * i + 4];
  }
  s->trap_rev = static_cast<std::int32_t>(get_be16(b + 184));
  return 0;
}

int sys_QueryState(int sd) {
  unsigned char buf[6];
  begin_request(buf, 0, syspktCmdQueryState);
  // Only sends the request; the answer is left for the caller to read from the socket.
  return pi_write(sd, buf, 6);
}

int sys_Step(int sd) {
  unsigned char buf[6];
  begin_request(buf, 0, syspktCmdStep);
  return pi_write(sd, buf, 6);
}

int sys_Continue(int sd, struct Pilot_registers *r, struct Pilot_watch *w) {
  unsigned char buf[94];
  unsigned char *p = begin_request(buf, 0, syspktCmdContinue);
  if (!r) return pi_write(sd, buf, 6);
  sys_PackRegisters(p, r);
  p += SYS_REGISTERS_LEN;
  *p++ = w ? 1 : 0;
  *p++ = 0;
  put_be32(p, w ? w->address : 0);
  put_be32(p + 4, w ? w->length : 0);
  put_be32(p + 8, w ? w->checksum : 0);
  return pi_write(sd, buf, 94);
}

int sys_SetBreakpoints(int sd, struct Pilot_breakpoint *b) {
  unsigned char buf[42];
  unsigned char *p = begin_request(buf, 0, syspktCmdSetBreakpoints);
  for (int i = 0; i < 6; i++, p += 6) {
    put_be32(p, b[i].address);
    p[4] = static_cast<unsigned char>(b[i].enabled & 0xFF);
    p[5] = 0;
  }
  int n = exchange(sd, buf, 42, 6);
  return accepted(buf, n, 5, syspktCmdSetBreakpoints) ? 1 : 0;
}

int sys_ToggleDbgBreaks(int sd) {
  unsigned char buf[7];
  begin_request(buf, 0, syspktCmdToggleDbgBreaks);
  int n = exchange(sd, buf, 6, 7);
  // A result of 0 means either that the reply carried 0 or that no valid reply came.
  return accepted(buf, n, 7, syspktCmdToggleDbgBreaks) ? buf[6] : 0;
}

int sys_GetTrapBreaks(int sd, int *traps) {
  unsigned char buf[16];
  begin_request(buf, 0, syspktCmdGetTrapBreaks);
  int n = exchange(sd, buf, 6, 16);
  if (!accepted(buf, n, 16, syspktCmdGetTrapBreaks)) return 0;
  for (int i = 0; i < 5; i++) traps[i] = static_cast<int>(get_be16(buf + 6 + 2 * i));
  return 1;
}

int sys_SetTrapBreaks(int sd, int *traps) {
  unsigned char buf[16];
  unsigned char *p = begin_request(buf, 0, syspktCmdSetTrapBreaks);
  for (int i = 0; i < 5; i++) put_be16(p + 2 * i, static_cast<std::uint32_t>(traps[i]));
  int n = exchange(sd, buf, 16, 6);
  return accepted(buf, n, 5, syspktCmdSetTrapBreaks) ? 1 : 0;
}

int sys_ReadMemory(int sd, unsigned long addr, unsigned long len, void *dest) {
  // The result is an int count of bytes, so a longer request could not be reported.
  if (len > INT_MAX) {
    errno = EINVAL;
    return 0;
  }
  auto *out = static_cast<unsigned char *>(dest);
  unsigned char buf[kChunk + 7];
  unsigned long done = 0;
  do {
    int chunk = begin_chunk(buf, syspktCmdReadMemory, addr, len, done);
    // One byte more than the reply needs, so that a longer one shows.
    int n = exchange(sd, buf, 12, chunk + 7);
    // The length must match exactly, as a reply of another size may belong to a different request.
    // Earlier chunks stay in dest and are counted in the result.
    if (n != chunk + 6 || !accepted(buf, n, chunk + 6, syspktCmdReadMemory)) break;
    if (chunk > 0) std::memcpy(out + done, buf + 6, static_cast<std::size_t>(chunk));
    done += static_cast<unsigned long>(chunk);
  } while (done < len);
  return static_cast<int>(done);
}

int sys_WriteMemory(int sd, unsigned long addr, unsigned long len, void *src) {
  if (len > INT_MAX) {
    errno = EINVAL;
    return 0;
  }
  const auto *in = static_cast<const unsigned char *>(src);
  unsigned char buf[kChunk + 12];
  unsigned long done = 0;
  do {
    int chunk = begin_chunk(buf, syspktCmdWriteMemory, addr, len, done);
    if (chunk > 0) std::memcpy(buf + 12, in + done, static_cast<std::size_t>(chunk));
    int n = exchange(sd, buf, chunk + 12, 6);
    // Only acknowledged chunks are counted; the one that failed here may still have reached the
    // device.
    if (!accepted(buf, n, 6, syspktCmdWriteMemory)) break;
    done += static_cast<unsigned long>(chunk);
  } while (done < len);
  return static_cast<int>(done);
}

int sys_Find(int sd, unsigned long startaddr, unsigned long stopaddr, int len, int caseinsensitive,
             void *data, unsigned long *found) {
  unsigned char buf[kMaxPacket];
  if (len < 0 || len + 17 > kMaxPacket) {
    errno = EMSGSIZE;
    return -1;
  }
  unsigned char *p = begin_request(buf, 0, syspktCmdFind);
  put_be32(p, static_cast<std::uint32_t>(startaddr));
  put_be32(p + 4, static_cast<std::uint32_t>(stopaddr));
  put_be16(p + 8, static_cast<std::uint32_t>(len));
  p[10] = static_cast<unsigned char>(caseinsensitive & 0xFF);
  if (len > 0) std::memcpy(p + 11, data, static_cast<std::size_t>(len));
  int n = exchange(sd, buf, len + 17, 12);
  if (n < 0) return n;
  if (!accepted(buf, n, 11, syspktCmdFind)) return 0;
  if (found) *found = get_be32(buf + 6);
  return buf[10];
}

int sys_RemoteEvent(int sd, int penDown, int x, int y, int keypressed, int keymod, int keyasc, int keycode) {
  unsigned char buf[20];
  unsigned char *p = begin_request(buf, 2, syspktCmdRemoteEvent);
  p[0] = static_cast<unsigned char>(penDown & 0xFF);
  p[1] = 0;
  put_be16(p + 2, static_cast<std::uint32_t>(x));
  put_be16(p + 4, static_cast<std::uint32_t>(y));
  p[6] = static_cast<unsigned char>(keypressed & 0xFF);
  p[7] = 0;
  put_be16(p + 8, static_cast<std::uint32_t>(keymod));
  put_be16(p + 10, static_cast<std::uint32_t>(keyasc));
  put_be16(p + 12, static_cast<std::uint32_t>(keycode));
  return pi_write(sd, buf, 20);
}

int sys_RPC(int sd, int socket, int trap, long *D0, long *A0, int params, struct RPC_param *param,
            int reply) {
  if (params < 0) {
    errno = EINVAL;
    return -1;
  }
  int length = SYSPKT_PREFIX + 14;
  for (int i = 0; i < params; i++) {
    if (param[i].size < 0 || param[i].size > 255) {
      errno = EINVAL;
      return -1;
    }
    length += 2 + param[i].size;
    if (length > kMaxPacket) {
      errno = EMSGSIZE;
      return -1;
    }
  }

  unsigned char buf[RPC_BUF_SIZE];
  unsigned char *p = begin_request(buf, socket, syspktCmdRPC);
  put_be16(p, static_cast<std::uint32_t>(trap));
  put_be32(p + 2, static_cast<std::uint32_t>(*D0));
  put_be32(p + 6, static_cast<std::uint32_t>(*A0));
  put_be16(p + 10, static_cast<std::uint32_t>(params));
  p += 12;
  for (int i = params - 1; i >= 0; i--) {
    const RPC_param &e = param[i];
    *p++ = static_cast<unsigned char>(e.byRef & 0xFF);
    *p++ = static_cast<unsigned char>(e.size & 0xFF);
    // A parameter without data still takes its room, as zeros.
    if (e.data)
      std::memcpy(p, e.data, static_cast<std::size_t>(e.size));
    else
      std::memset(p, 0, static_cast<std::size_t>(e.size));
    p += e.size;
  }
  if (socket == 3) put_be16(buf + 4, static_cast<std::uint32_t>(length - 6));

  int w = pi_write(sd, buf, length);
  if (w < 0) return w;
  if (reply == 0) return 0;

  int n = pi_read(sd, buf, sizeof buf);
  if (n < 0) return n;
  if (n <= 5) return -1;
  if (buf[4] != (syspktCmdRPC | syspktReplyBit)) return -2;

  // Check that the registers and every parameter lie within what came
  // before anything is taken over.
  if (n < SYSPKT_PREFIX + 12) return -1;
  int at = SYSPKT_PREFIX + 14;
  for (int i = params - 1; i >= 0; i--) {
    if (at + 2 > n || at + 2 + buf[at + 1] > n) return -1;
    at += 2 + buf[at + 1];
  }

  *D0 = static_cast<long>(get_be32(buf + 8));
  *A0 = static_cast<long>(get_be32(buf + 12));
  at = SYSPKT_PREFIX + 14;
  for (int i = params - 1; i >= 0; i--) {
    RPC_param &e = param[i];
    int size = buf[at + 1];
    // Never more than the caller's object holds, now or in a later call.
    int keep = size < e.size ? size : e.size;
    if (e.byRef && e.data && keep > 0) std::memcpy(e.data, buf + at + 2, static_cast<std::size_t>(keep));
    e.size = keep;
    at += 2 + size;
  }
  return 0;
}

// With reply 0 the result is D0, with 1 it is A0, and with 2 nothing is awaited and the result is
// 0. Failure shows only in sys_RPCerror, since 0 is also a valid result.
int RPC(int sd, int socket, int trap, int reply, ...) {
  RPC_param p[RPC_MAX_PARAMS];
  va_list ap;
  va_start(ap, reply);
  int count = read_groups(ap, p);
  va_end(ap);
  if (count < 0) {
    errno = EINVAL;
    sys_RPCerror = -1;
    return 0;
  }
  for (int i = 0; i < count; i++) {
    // By-value entries point into this array, so the pointers are set only now that the entries
    // have their final place.
    if (!p[i].byRef) p[i].data = &p[i].arg;
    if (p[i].byRef && p[i].invert) convert(p[i].data, p[i].size, false);
  }

  long D0 = 0, A0 = 0;
  sys_RPCerror = sys_RPC(sd, socket, trap, &D0, &A0, count, p, reply != 2);

  for (int i = 0; i < count; i++)
    if (p[i].byRef && p[i].invert) convert(p[i].data, p[i].size, false);
  // The registers arrive as unsigned 32-bit values; narrowing to int turns 0xFFFFFFFF into -1
  // where long is wider.
  return static_cast<int>(reply == 0 ? D0 : A0);
}

// By-value entries point into the block itself, so it must not be copied or moved before DoRPC.
// Referenced objects must live as long. A list that does not fit leaves the block with no
// arguments.
int PackRPC(struct RPC_params *p, int trap, int reply, ...) {
  p->trap = trap;
  p->reply = reply;
  va_list ap;
  va_start(ap, reply);
  int count = read_groups(ap, p->param);
  va_end(ap);
  if (count < 0) {
    p->args = 0;
    errno = EINVAL;
    return -1;
  }
  for (int i = 0; i < count; i++)
    if (!p->param[i].byRef) p->param[i].data = &p->param[i].arg;
  p->args = count;
  return 0;
}

void InvertRPC(struct RPC_params *p) { invert_block(p); }

void UninvertRPC(struct RPC_params *p) { invert_block(p); }

// The reply codes differ from those of RPC: 0 does not wait and returns the status, 1 returns A0
// and 2 returns D0.
unsigned long DoRPC(int sd, int socket, struct RPC_params *p, int *error) {
  long D0 = 0, A0 = 0;
  int r;
  if (p->args < 0 || p->args > RPC_MAX_PARAMS) {
    errno = EINVAL;
    r = -1;
  } else {
    InvertRPC(p);
    r = sys_RPC(sd, socket, p->trap, &D0, &A0, p->args, p->param, p->reply);
    // Runs after a failed call too, since the caller's variables were converted in place and would
    // otherwise stay swapped.
    UninvertRPC(p);
  }
  if (error) *error = r;
  if (p->reply == 1) return static_cast<unsigned long>(A0);
  if (p->reply == 2) return static_cast<unsigned long>(D0);
  return static_cast<unsigned long>(static_cast<long>(r));
}

// The last 0 is the end of an empty parameter list, the one before it asks RPC for D0.
int RPC_Int_Void(int sd, int trap) { return RPC(sd, 1, trap, 0, 0); }

int RPC_Ptr_Void(int sd, int trap) { return RPC(sd, 1, trap, 1, 0); }
