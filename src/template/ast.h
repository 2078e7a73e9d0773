#pragma once

// The parse tree of a template. Built once by the parser and never changed
// afterwards, so one tree may be executed from many threads at once.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kit/dynamic.h"
#include "template/lex.h"

namespace qmhub::tmpl::internal {

enum class NodeType {
  kList,
  kText,
  kAction,
  kIf,
  kRange,
  kWith,
  kTemplate,
  kBreak,
  kContinue,
  kPipe,
  kCommand,
  kField,
  kVariable,
  kChain,
  kIdentifier,
  kDot,
  kNil,
  kBool,
  kNumber,
  kString,
};

struct Node {
  Node(NodeType t, Pos p) : type(t), pos(p) {}
  virtual ~Node() = default;
  NodeType type;
  Pos pos;
};
using NodePtr = std::unique_ptr<Node>;

struct ListNode : Node {
  explicit ListNode(Pos p) : Node(NodeType::kList, p) {}
  std::vector<NodePtr> nodes;
};

struct TextNode : Node {
  TextNode(Pos p, std::string t) : Node(NodeType::kText, p), text(std::move(t)) {}
  std::string text;
};

struct CommandNode : Node {
  explicit CommandNode(Pos p) : Node(NodeType::kCommand, p) {}
  std::vector<NodePtr> args;  // the first is the function or the value
};

struct PipeNode : Node {
  explicit PipeNode(Pos p) : Node(NodeType::kPipe, p) {}
  bool is_assign = false;         // $x = ... rather than $x := ...
  std::vector<std::string> decl;  // declared or assigned variables, "$x"
  std::vector<std::unique_ptr<CommandNode>> cmds;
};

struct ActionNode : Node {
  ActionNode(Pos p, std::unique_ptr<PipeNode> pp) : Node(NodeType::kAction, p), pipe(std::move(pp)) {}
  std::unique_ptr<PipeNode> pipe;
};

// if, range and with.
struct BranchNode : Node {
  BranchNode(NodeType t, Pos p) : Node(t, p) {}
  std::unique_ptr<PipeNode> pipe;
  std::unique_ptr<ListNode> list;
  std::unique_ptr<ListNode> else_list;  // may be null
};

struct TemplateNode : Node {
  TemplateNode(Pos p, std::string n) : Node(NodeType::kTemplate, p), name(std::move(n)) {}
  std::string name;
  std::unique_ptr<PipeNode> pipe;  // may be null: dot becomes null
};

struct FieldNode : Node {
  FieldNode(Pos p) : Node(NodeType::kField, p) {}
  std::vector<std::string> idents;  // .a.b -> {a, b}
};

struct VariableNode : Node {
  VariableNode(Pos p) : Node(NodeType::kVariable, p) {}
  std::vector<std::string> idents;  // $x.a -> {$x, a}
};

// (pipeline).a.b
struct ChainNode : Node {
  ChainNode(Pos p, NodePtr n) : Node(NodeType::kChain, p), node(std::move(n)) {}
  NodePtr node;
  std::vector<std::string> fields;
};

struct IdentifierNode : Node {
  IdentifierNode(Pos p, std::string n) : Node(NodeType::kIdentifier, p), name(std::move(n)) {}
  std::string name;
};

struct BoolNode : Node {
  BoolNode(Pos p, bool v) : Node(NodeType::kBool, p), value(v) {}
  Dynamic value;
};

struct NumberNode : Node {
  NumberNode(Pos p, std::string t) : Node(NodeType::kNumber, p), text(std::move(t)) {}
  bool is_float = false;
  int64_t int_value = 0;
  double float_value = 0;
  std::string text;  // as written
  Dynamic value;     // the constant, int or float
};

struct StringNode : Node {
  StringNode(Pos p, std::string t) : Node(NodeType::kString, p), text(std::move(t)), value(text) {}
  std::string text;  // unquoted
  Dynamic value;
};

// All templates of one parse: the main one under its name and every
// define and block.
struct Tree {
  std::string name;
  std::map<std::string, std::unique_ptr<ListNode>, std::less<>> templates;
};

}  // namespace qmhub::tmpl::internal
