/*
 * Builds errors as immutable shared nodes linked by cause, and looks up identity or errno by
 * walking that chain from the outermost error inwards. Copies share a node, so they count as the
 * same error.
 */
#include "base/error.h"

#include <cctype>
#include <cstring>

namespace base {

Error::Error(std::string message) : node_(std::make_shared<const Node>(Node{std::move(message), nullptr, 0})) {}

// Two errors made separately from the same text do not match, because node pointers are compared.
bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->node_ == target.node_) return true;
  }
  return false;
}

int Error::Errno() const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->node_->err != 0) return e->node_->err;
  }
  return 0;
}

Error Error::Wrap(const Error& cause, std::string_view context) {
  std::string text;
  // The 2 is for the ": " between the parts.
  text.reserve(context.size() + 2 + cause.Message().size());
  text.append(context).append(": ").append(cause.Message());
  return WithCause(std::move(text), cause);
}

Error Error::WithCause(std::string text, const Error& cause) {
  return Error(std::make_shared<const Node>(Node{std::move(text), std::make_shared<const Error>(cause), 0}));
}

Error Error::FromErrno(int err, std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr, err}));
}

std::string ErrnoText(int err) {
  char buf[256];
  // The returned pointer is used, not `buf`, because this form of strerror_r may return a fixed
  // string and leave the buffer untouched.
  const char* s = strerror_r(err, buf, sizeof buf);
  std::string text = s ? s : "unknown error";
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error FromErrno(int err) { return Error::FromErrno(err, ErrnoText(err)); }

const Error& ErrEOF = Sentinel("EOF");
const Error& ErrUnexpectedEOF = Sentinel("unexpected EOF");
const Error& ErrTimeout = Sentinel("i/o timeout");
const Error& ErrClosed = Sentinel("use of closed network connection");
const Error& ErrShortWrite = Sentinel("short write");

}  // namespace base
