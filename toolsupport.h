// What the tools share besides the socket: the text files that taskdrop
// and notedrop install (opened, read whole, seen in text mode), and the
// one line that each half of the socket test pair prints of what it got.
#pragma once
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>

// Opens a file argument for reading; a directory is refused as the open of a
// text file would be. NULL with errno set on failure.
inline FILE *tool_open_text(const char *name) {
  FILE *f = std::fopen(name, "rb");
  if (f == nullptr) return nullptr;
  struct stat st;
  if (fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
    std::fclose(f);
    errno = EISDIR;
    return nullptr;
  }
  return f;
}

// Reads the whole of an open file into buf + head, where buf is a fresh
// malloc'd buffer with `head` bytes free in front of the data (room for
// what the caller puts before it; 0 for none) and one spare byte behind it.
// A file that can be sized by seeking is read up to that size; one that
// cannot (a pipe) is read to its end. Returns the buffer and stores the
// data's byte count in *n; NULL with errno set when memory runs out or the
// read fails (*what names the step that failed: "malloc()" or "fread").
inline char *tool_read_file(FILE *f, std::size_t head, std::size_t *n, const char **what) {
  long size = -1;
  if (std::fseek(f, 0, SEEK_END) == 0) {
    size = std::ftell(f);
    if (size < 0 || std::fseek(f, 0, SEEK_SET) != 0) size = -1;
  }
  std::size_t cap = size >= 0 ? static_cast<std::size_t>(size) : 4096;
  char *buf = cap + head + 1 > cap ? static_cast<char *>(std::malloc(cap + head + 1)) : nullptr;
  if (buf == nullptr) {
    errno = ENOMEM;
    *what = "malloc()";
    return nullptr;
  }
  std::size_t got = 0;
  for (;;) {
    if (got == cap) {
      if (size >= 0) break;  // sized: never more than the size found
      std::size_t ncap = cap * 2;
      char *nb = ncap > cap && ncap + head + 1 > ncap
                     ? static_cast<char *>(std::realloc(buf, ncap + head + 1))
                     : nullptr;
      if (nb == nullptr) {
        std::free(buf);
        errno = ENOMEM;
        *what = "malloc()";
        return nullptr;
      }
      buf = nb;
      cap = ncap;
    }
    std::size_t r = std::fread(buf + head + got, 1, cap - got, f);
    got += r;
    if (r == 0) break;
  }
  if (std::ferror(f)) {
    int e = errno;
    std::free(buf);
    errno = e;
    *what = "fread";
    return nullptr;
  }
  *n = got;
  return buf;
}

// The text-mode view of the bytes read: a final 0x1A is dropped and every
// CR LF becomes LF (a lone CR stays). Works in place; returns the new count.
inline std::size_t tool_text_mode(char *buf, std::size_t n) {
  if (n > 0 && buf[n - 1] == 0x1A) --n;
  std::size_t out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (buf[i] == '\r' && i + 1 < n && buf[i + 1] == '\n') continue;
    buf[out++] = buf[i];
  }
  return out;
}

// The file argument `name` read whole in text mode into buf + head, where
// buf is a fresh malloc'd buffer as tool_read_file leaves it; the data's
// byte count after tool_text_mode in *n. On a failure the run ends with 1
// after perror: "fopen" (a directory included), "malloc()" or "fread"
// (the exit hook of a device tool ends its sync).
inline char *tool_read_text(const char *name, std::size_t head, std::size_t *n) {
  FILE *f = tool_open_text(name);
  if (f == nullptr) {
    std::perror("fopen");
    std::exit(1);
  }
  const char *what = nullptr;
  char *buf = tool_read_file(f, head, n, &what);
  std::fclose(f);
  if (buf == nullptr) {
    std::perror(what);
    std::exit(1);
  }
  *n = tool_text_mode(buf + head, *n);
  return buf;
}

// Prints a received text as one line: never past the `n` bytes received
// (a failed read, n < 0, prints an empty line) or the `cap` bytes of the
// buffer, ending at the first NUL.
inline void tool_print_message(const char *buf, int n, int cap) {
  if (n < 0) n = 0;
  if (n > cap) n = cap;
  std::fwrite(buf, 1, strnlen(buf, static_cast<std::size_t>(n)), stdout);
  std::fputc('\n', stdout);
}
