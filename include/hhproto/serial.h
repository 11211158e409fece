// The serial port of one socket and its optional byte log.
#pragma once

struct pi_socket;

// Opens the device `tty` (a name beginning with "/" is a path, any other
// is taken under /dev/) exclusively, raw 8N1 at ps->rate, duplicates it
// onto the socket descriptor and opens the byte log when ps->debuglog is
// set (owner-only; a name that is a symbolic link or not a regular file is
// refused with a message on standard error, and no log is kept). On a
// stream socket, input that arrived before the line settled is discarded
// (the handshake must start afresh); a raw line keeps it. Returns
// the port handle (also in ps->mac.fd), or -1 with the open's errno, EBUSY
// when another opener holds it, ENAMETOOLONG when the name does not end
// within 11 characters, ENOENT for an empty name. Pauses one second (the
// rate setting's settling time).
int pi_device_open(char *tty, struct pi_socket *ps);

// Sets the line to ps->rate, 8N1, then pauses one second. Returns 0, or -1
// with errno EINVAL (rate refused), ENOTTY, EBADF or dlpErrnoOther (-150,
// any other failure).
int pi_device_changebaud(struct pi_socket *ps);

// Closes the byte log and the port and puts /dev/null back onto the socket
// descriptor; afterwards mac.fd and debugfd are 0. Returns 0; keeps errno.
int pi_device_close(struct pi_socket *ps);

// Sets the port's read and write time-outs in hundredths of a second (-1:
// unchanged; 0: the longest, 655.36 s). Values equal to the cached ones do
// not touch the port. Returns 0, or -1 with EBADF (no port) or EINVAL.
int pi_socket_set_timeout(struct pi_socket *ps, int read_timeout, int write_timeout);

// Writes the first queued frame whole and waits until it has left the line;
// returns 1, or 0 when the transmit queue is empty. The frame counts as
// sent whatever the write gave; a port that failed (hung up) is kept as the
// socket's link_error for the read that follows. Waits at most the write
// time-out for the port to take each part of the frame.
int pi_socket_send(struct pi_socket *ps);

// Sends every queued frame; returns 0.
int pi_socket_flush(struct pi_socket *ps);

// Sends every queued frame, then feeds the line to the receive state
// machine until one frame is on the receive queue, the line stayed silent
// for `timeout` hundredths of a second (a partial frame stays in place for
// the next call), or a read failed (the frame under way is dropped and
// counted in rx_errors). Returns 0 (the caller looks at the receive queue),
// or -1: at once when the port failed or hung up, or a write to it did
// (EBADF without a port, EIO for a hang-up; the error becomes the socket's
// link_error), or when the link had already failed (its link_error); after
// the time-out with ENOMEM when there is no frame buffer (the bytes wait in
// the driver).
int pi_socket_read(struct pi_socket *ps, int timeout);

// The port's current time-out settings as the driver holds them (the read
// waits (value + 1) hundredths). Returns 0, or -1 with EBADF when no port
// is open.
int pi_device_timeouts(struct pi_socket *ps, unsigned *read_block, unsigned *write_block);
