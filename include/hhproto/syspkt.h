// Debugger packets on raw sockets: the system packet, the handheld
// debugger's commands, its register and state records, and remote trap
// calls with their parameter blocks.
#pragma once
#include <csignal>
#include <cstdint>

struct pi_socket;

// Command bytes (body byte 0). A reply carries its request's byte with
// syspktReplyBit set.
enum {
  syspktCmdQueryState = 0x00,
  syspktCmdReadMemory = 0x01,
  syspktCmdWriteMemory = 0x02,
  syspktCmdStep = 0x03,
  syspktCmdContinue = 0x07,
  syspktCmdRPC = 0x0A,
  syspktCmdSetBreakpoints = 0x0C,
  syspktCmdToggleDbgBreaks = 0x0D,  // on SLP socket 0
  syspktCmdRemoteEvent = 0x0D,      // on SLP socket 2
  syspktCmdGetTrapBreaks = 0x10,
  syspktCmdSetTrapBreaks = 0x11,
  // Its own byte, so that the handheld never takes a search for a setting
  // of the trap breaks (0x11).
  syspktCmdFind = 0x13,
  syspktCmdConsoleMessage = 0x7F,
  syspktReplyBit = 0x80
};

// Length of the prefix in front of every system packet: local SLP socket,
// remote SLP socket, SLP frame type, transaction ID.
enum { SYSPKT_PREFIX = 4 };

// The handheld's 68000 registers, in host order.
struct Pilot_registers {
  std::uint32_t A[7];
  std::uint32_t D[8];
  std::uint32_t USP;
  std::uint32_t SSP;
  std::uint32_t PC;
  std::uint32_t SR;  // only the low 16 bits travel
};

struct Pilot_breakpoint {
  std::uint32_t address;
  std::int32_t enabled;  // its low byte travels
};

// A watched memory range handed to sys_Continue.
struct Pilot_watch {
  std::uint32_t address;
  std::uint32_t length;
  std::uint32_t checksum;
};

// The debugger's state record as the handheld's 186-byte state block
// gives it.
struct Pilot_state {
  Pilot_registers regs;
  std::int32_t reset;
  std::int32_t exception;
  std::int32_t instructions[30];  // the block's 30 instruction bytes fill
                                  // its first 30 bytes; the rest is kept
  Pilot_breakpoint breakpoint[6];
  std::uint32_t func_start;
  std::uint32_t func_end;
  char func_name[32];  // NUL-terminated, at most 31 characters
  std::int32_t trap_rev;
};

enum { SYS_REGISTERS_LEN = 74, SYS_STATE_LEN = 186 };

// Sends one system packet of `length` bytes (the prefix, then the body) as
// one SLP frame from prefix byte 0's socket to byte 1's, of byte 2's type,
// with the socket's next transaction ID (byte 3 is ignored); the frame
// leaves at once, no acknowledgement is awaited. Returns 0, or -1 with
// EMSGSIZE (shorter than the prefix, or a body over SLP_MAX_BODY bytes),
// EINVAL (msg NULL) or ENOMEM, sending nothing. Waits only for the write.
int syspkt_tx(struct pi_socket *ps, void *msg, int length);

// Receives the next frame, whatever its sockets, type or command, as one
// system packet: the prefix from the frame's header, then its body. Stores
// at most `len` bytes; a longer packet is cut to `len` and its rest is
// discarded. Returns the bytes stored (body + 4 when it fits), or 0 when
// no packet came: a read of the port failed (no port included) or the
// interrupt flag (syspkt_set_interrupt) was set. Waits without limit
// otherwise, in port reads of 0.01 s.
int syspkt_rx(struct pi_socket *ps, void *buf, int len);

// Names a flag (a signal handler's, say) that ends a wait in syspkt_rx:
// once *flag is non-zero, syspkt_rx returns 0 within one port read instead
// of waiting on. NULL: no flag (the default).
void syspkt_set_interrupt(volatile std::sig_atomic_t *flag);

// Block conversions; each returns 0 and never fails.
// The 186-byte state block at `buffer` into *s.
int sys_UnpackState(void *buffer, struct Pilot_state *s);
// The 74-byte register block at `data` into *r (SR zero-extended).
int sys_UnpackRegisters(void *data, struct Pilot_registers *r);
// *r as a 74-byte register block at `data`.
int sys_PackRegisters(void *data, struct Pilot_registers *r);

// Debugger commands on raw socket `sd`, to SLP socket 0 unless said. Those
// that await a reply write the request, read exactly one packet and test
// its length and command byte; any other packet in its place (a console
// message, say) fails the test and is gone. A reply read waits as
// syspkt_rx does. A request that could not be written (no such socket:
// -1, ESRCH) is not followed by a read.

// Ask for the handheld's state; the reply (0x80) is left to the caller.
// Returns pi_write's result.
int sys_QueryState(int sd);
// One instruction step; no reply is read. Returns pi_write's result.
int sys_Step(int sd);
// Resumes the handheld, with the registers *r and, when w is not NULL, a
// watched range (w is ignored when r is NULL). Returns pi_write's result.
int sys_Continue(int sd, struct Pilot_registers *r, struct Pilot_watch *w);
// Sets the six breakpoints b[0] to b[5]. Returns 1 when the handheld
// accepted them, else 0.
int sys_SetBreakpoints(int sd, struct Pilot_breakpoint *b);
// Toggles the debugger's breaks. Returns the reply's state byte (0-255),
// or 0 when no good reply came (so 0 is also a failure).
int sys_ToggleDbgBreaks(int sd);
// Reads the five trap breaks into traps[0] to traps[4]. Returns 1, or 0
// with traps untouched.
int sys_GetTrapBreaks(int sd, int *traps);
// Sets the five trap breaks from traps[0] to traps[4] (low 16 bits each).
// Returns 1 when accepted, else 0.
int sys_SetTrapBreaks(int sd, int *traps);
// Reads `len` bytes at handheld address `addr` into dest, in requests of
// at most 256 bytes; one request even for len 0. Returns the bytes read
// before the first failed chunk (a missing reply, one with another command
// byte, or one longer or shorter than its chunk). A len above INT_MAX
// sends nothing: 0, errno EINVAL.
int sys_ReadMemory(int sd, unsigned long addr, unsigned long len, void *dest);
// Writes `len` bytes from src to handheld address `addr` in chunks of at
// most 256; one request even for len 0. A chunk counts when its reply is
// the whole 6-byte acknowledgement (0x82). Returns the bytes written
// before the first failed chunk. A len above INT_MAX sends nothing: 0,
// errno EINVAL.
int sys_WriteMemory(int sd, unsigned long addr, unsigned long len, void *src);
// Searches handheld memory from startaddr to stopaddr for the `len` bytes
// at data (caseinsensitive: its low byte). Returns the reply's found byte
// (0-255) with the address stored in *found when found is not NULL; 0
// with *found untouched when no good reply (0x93, 12 bytes) came; -1 with
// ESRCH, or with EMSGSIZE (len below 0 or over 1015: no room in one
// frame), sending nothing.
int sys_Find(int sd, unsigned long startaddr, unsigned long stopaddr, int len, int caseinsensitive,
             void *data, unsigned long *found);
// A remote pen and key event, to SLP socket 2; no reply is read. Integers
// travel by their low 8 or 16 bits. Returns pi_write's result.
int sys_RemoteEvent(int sd, int penDown, int x, int y, int keypressed, int keymod, int keyasc, int keycode);

// Remote trap calls.

enum { RPC_MAX_PARAMS = 20, RPC_BUF_SIZE = 4096 };

// One parameter of a trap call.
struct RPC_param {
  std::int32_t byRef;   // 1: the reply's bytes are copied back into data
  std::int32_t size;    // bytes on the wire, 0 to 255
  std::int32_t invert;  // non-zero: data is a 32-bit host integer that
                        // travels in the handheld's order; 2 with size 2:
                        // a byte value in the field's high-order byte
  std::int32_t arg;     // storage for a by-value argument (PackRPC)
  void *data;           // the bytes sent (arg, or the caller's object)
};

// One trap call as a parameter block.
struct RPC_params {
  std::int32_t trap;
  std::int32_t reply;  // 0: no reply awaited; 1: result A0; 2: result D0
  std::int32_t args;   // parameters in use, 0 to RPC_MAX_PARAMS
  struct RPC_param param[RPC_MAX_PARAMS];
};

// The exchange of the latest RPC call: 0, -1, -2 or a negative read result.
extern int sys_RPCerror;

// Calls trap `trap` on raw socket sd, to SLP socket `socket` (on socket 3
// the first two body bytes give the length that follows them), with D0 and
// A0 from *D0 and *A0 (low 32 bits) and param[params - 1] down to param[0]
// on the wire. reply 0: reads nothing, returns 0. Otherwise reads one
// packet and returns 0 with *D0 and *A0 (0 to 0xFFFFFFFF), the sizes and
// the by-reference data updated: a size only ever shrinks, and no more
// bytes than the size before the call are copied into data. Returns -1
// when the reply has 5 bytes or fewer or is too short for its registers
// and every parameter, -2 when its command byte is not 0x8A, a negative
// pi_read result as it came; then nothing is updated. Refuses, sending
// nothing, with -1: EINVAL (params below 0, a size outside 0 to 255),
// EMSGSIZE (the request does not fit one frame), or pi_write's errno.
// Waits as syspkt_rx does.
int sys_RPC(int sd, int socket, int trap, long *D0, long *A0, int params, struct RPC_param *param, int reply);

// A trap call described by a list of parameter groups in call order, ended
// by 0: by value, -n (1 to 4) then an int whose first n bytes in memory go
// out (hand over 2- and 4-byte values byte-swapped, so that they arrive
// big-endian); by reference, n (1 to 255), a void * and an int invert flag
// (non-zero: the pointer is to a 32-bit integer, converted to the
// handheld's order for the call and back after it). D0 and A0 go out as 0.
// reply 0: returns D0; 2: awaits nothing, returns 0; any other: returns
// A0. Stores the exchange's result in sys_RPCerror; a failed call returns
// 0. More than RPC_MAX_PARAMS groups or a size out of range sends nothing:
// sys_RPCerror -1, errno EINVAL.
int RPC(int sd, int socket, int trap, int reply, ...);

// Fills *p from the same kind of list (a by-value argument is held in its
// entry's arg, with data pointing at it), converting nothing. Returns 0,
// or -1 with errno EINVAL (too many groups or a size out of range) leaving
// p with no parameters.
int PackRPC(struct RPC_params *p, int trap, int reply, ...);

// Turns every parameter with invert set (of the first args, data not NULL)
// into the handheld's byte order in place; UninvertRPC turns them back.
// Each rule serves both directions: invert 2 with size 2 keeps the first
// byte in memory; other sizes of 2 swap the low 16 bits (upper cleared);
// any other size swaps all 32 bits.
void InvertRPC(struct RPC_params *p);
void UninvertRPC(struct RPC_params *p);

// Performs *p over system packets to SLP socket `socket`: InvertRPC, the
// exchange with p->reply as sys_RPC's flag, UninvertRPC whatever came.
// Stores sys_RPC's result in *error (when not NULL). Returns A0 for reply
// 1, D0 for reply 2 (0 when the exchange failed), else sys_RPC's result.
// An args outside 0 to RPC_MAX_PARAMS sends nothing: -1, errno EINVAL.
unsigned long DoRPC(int sd, int socket, struct RPC_params *p, int *error);

// RPC to SLP socket 1 without parameters: the trap's D0, and its A0.
int RPC_Int_Void(int sd, int trap);
int RPC_Ptr_Void(int sd, int trap);
