#include "internal/base/error.h"

#include <cctype>
#include <cstring>

namespace base {

namespace {
const std::string kEmpty;
}

Error Error::New(std::string text) {
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  return Error(std::move(node));
}

Error Error::FromErrno(int err, std::string_view context) {
  std::string reason = std::strerror(err);
  // strerror capitalises; every other message of the program is lower case.
  if (!reason.empty() && std::isupper(static_cast<unsigned char>(reason[0])) &&
      !(reason.size() > 1 && std::isupper(static_cast<unsigned char>(reason[1])))) {
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  auto node = std::make_shared<Node>();
  node->text = context.empty() ? reason : std::string(context) + ": " + reason;
  node->err = err;
  return Error(std::move(node));
}

Error Error::Wrap(std::string text, std::vector<Error> causes) {
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  for (auto& c : causes) {
    if (c) node->causes.push_back(std::move(c.node_));
  }
  return Error(std::move(node));
}

namespace {

template <class Node>
bool reaches(const Node* node, const Node* target) {
  if (node == target) return true;
  for (const auto& c : node->causes) {
    if (reaches(c.get(), target)) return true;
  }
  return false;
}

// node without target among what it wraps; nullptr for target itself. Only
// the nodes on a way to target are made anew: every other one, a sentinel
// among them, is kept as it is, so Is still finds it.
template <class Node>
std::shared_ptr<const Node> without(const std::shared_ptr<const Node>& node, const Node* target) {
  if (node.get() == target) return nullptr;
  if (!reaches(node.get(), target)) return node;
  auto copy = std::make_shared<Node>(*node);
  copy->causes.clear();
  for (const auto& c : node->causes) {
    if (auto kept = without(c, target)) copy->causes.push_back(std::move(kept));
  }
  return copy;
}

}  // namespace

Error Error::Without(const Error& target, std::string text) const {
  if (!node_) return Error();
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  if (auto kept = without<Node>(node_, target.node_.get())) {
    // The error itself stays reachable under its new words, its own kind
    // (err, payload) with it.
    node->causes.push_back(std::move(kept));
  }
  return Error(std::move(node));
}

const std::string& Error::Text() const { return node_ ? node_->text : kEmpty; }

bool Error::Is(const Error& target) const {
  if (!node_ || !target.node_) return !node_ && !target.node_;
  // Most errors wrap nothing: answer those without a walk (and without
  // allocating, which callers that poll once a sample rely on).
  if (node_ == target.node_) return true;
  if (node_->causes.empty()) return false;
  std::vector<const Node*> stack{node_.get()};
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    if (n == target.node_.get()) return true;
    for (auto it = n->causes.rbegin(); it != n->causes.rend(); ++it) stack.push_back(it->get());
  }
  return false;
}

int Error::Errno() const {
  if (!node_) return 0;
  if (node_->err != 0 || node_->causes.empty()) return node_->err;
  std::vector<const Node*> stack{node_.get()};
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    if (n->err != 0) return n->err;
    for (auto it = n->causes.rbegin(); it != n->causes.rend(); ++it) stack.push_back(it->get());
  }
  return 0;
}

const void* Error::find(const std::type_info& t) const {
  if (!node_) return nullptr;
  std::vector<const Node*> stack{node_.get()};
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    if (n->type && *n->type == t) return n->payload.get();
    for (auto it = n->causes.rbegin(); it != n->causes.rend(); ++it) stack.push_back(it->get());
  }
  return nullptr;
}

}  // namespace base
