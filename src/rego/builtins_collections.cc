// Collections: sets, arrays, objects, JSON paths and patches, graphs and
// walk.

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <set>

#include "kit/text.h"
#include "rego/builtins_util.h"

namespace qmhub::rego::internal {

namespace {

// ---- sets ----
Out setOp(Args a, int op) {
  // A wrong operand type gives nullopt, as throughout these built-ins. The std algorithms below
  // need both ranges sorted by the same order, so they rely on a Set keeping its members in value
  // order, and they produce their output in that order too.
  if (!a[0].IsSet() || !a[1].IsSet()) return std::nullopt;
  const Set &x = a[0].AsSet(), &y = a[1].AsSet();
  Set out;
  if (op == '&') {
    std::set_intersection(x.begin(), x.end(), y.begin(), y.end(), std::back_inserter(out));
  } else if (op == '|') {
    std::set_union(x.begin(), x.end(), y.begin(), y.end(), std::back_inserter(out));
  } else {
    std::set_difference(x.begin(), x.end(), y.begin(), y.end(), std::back_inserter(out));
  }
  return Value::FromSet(std::move(out));
}

Out bAnd(BuiltinHost&, Args a) { return setOp(a, '&'); }
Out bOr(BuiltinHost&, Args a) { return setOp(a, '|'); }
// '-' matches neither named case in setOp and lands in its else branch, the difference: {1, 2, 3}
// minus {2} gives {1, 3}.
Out bSetDiff(BuiltinHost&, Args a) { return setOp(a, '-'); }

// Unlike setOp, this only strings the members together, so {{1, 3}, {2, 3}} reaches FromSet as 1,
// 3, 2, 3, and the ordering and removal of repeats is left to it.
Out bUnion(BuiltinHost&, Args a) {
  if (!a[0].IsSet()) return std::nullopt;
  Set out;
  for (const auto& s : a[0].AsSet()) {
    if (!s.IsSet()) return std::nullopt;
    out.insert(out.end(), s.AsSet().begin(), s.AsSet().end());
  }
  return Value::FromSet(std::move(out));
}

Out bIntersection(BuiltinHost&, Args a) {
  if (!a[0].IsSet()) return std::nullopt;
  // The optional tells "no member set seen yet" from "the intersection is already empty". Starting
  // from an empty set instead would make every result empty.
  std::optional<Set> out;
  for (const auto& s : a[0].AsSet()) {
    if (!s.IsSet()) return std::nullopt;
    if (!out) {
      out = s.AsSet();
      continue;
    }
    // There is no early exit once the intersection is empty, because a later member that is not a
    // set must still turn the whole result into nullopt.
    Set next;
    std::set_intersection(out->begin(), out->end(), s.AsSet().begin(), s.AsSet().end(),
                          std::back_inserter(next));
    out = std::move(next);
  }
  // An empty outer set has nothing to intersect and gives the empty set.
  return Value::FromSet(out ? std::move(*out) : Set{});
}

// ---- arrays ----
Out bArrayConcat(BuiltinHost&, Args a) {
  if (!a[0].IsArray() || !a[1].IsArray()) return std::nullopt;
  Array out = a[0].AsArray();
  out.insert(out.end(), a[1].AsArray().begin(), a[1].AsArray().end());
  return Value::FromArray(std::move(out));
}

Out bArraySlice(BuiltinHost&, Args a) {
  auto start = Int(a[1]), stop = Int(a[2]);
  if (!a[0].IsArray() || !start || !stop) return std::nullopt;
  const Array& arr = a[0].AsArray();
  int64_t n = static_cast<int64_t>(arr.size());
  // Bounds outside the array are pulled in rather than refused: for [1, 2, 3] with start -5 and
  // stop 2, from is 0 and to is 2, which gives [1, 2].
  int64_t from = std::clamp<int64_t>(*start, 0, n), to = std::clamp<int64_t>(*stop, 0, n);
  // This covers reversed bounds such as 2 and 1, where the iterator pair below would be an invalid
  // range.
  if (from >= to) return Value::FromArray({});
  return Value::FromArray(Array(arr.begin() + from, arr.begin() + to));
}

Out bArrayReverse(BuiltinHost&, Args a) {
  if (!a[0].IsArray()) return std::nullopt;
  Array out(a[0].AsArray().rbegin(), a[0].AsArray().rend());
  return Value::FromArray(std::move(out));
}

// Opens arrays at any depth but leaves sets and objects whole: [1, [2, [3]], {4}] becomes [1, 2,
// 3, {4}]. An empty inner array adds nothing.
void flattenInto(const Array& in, Array& out) {
  for (const auto& v : in) {
    if (v.IsArray()) {
      flattenInto(v.AsArray(), out);
    } else {
      out.push_back(v);
    }
  }
}

Out bArrayFlatten(BuiltinHost&, Args a) {
  if (!a[0].IsArray()) return std::nullopt;
  Array out;
  flattenInto(a[0].AsArray(), out);
  return Value::FromArray(std::move(out));
}

// ---- objects ----
Out bObjectGet(BuiltinHost&, Args a) {
  if (!a[0].IsObject()) return std::nullopt;
  // An array in the second argument is always taken as a path, so a key that is itself an array
  // has to be wrapped: [[1, 2]] looks up the key [1, 2].
  if (!a[1].IsArray()) {
    const Value* v = a[0].Get(a[1]);
    return v ? *v : a[2];
  }
  // cur points into the arguments and nothing is copied until the return. An empty path skips the
  // loop and gives the object itself.
  const Value* cur = &a[0];
  for (const auto& k : a[1].AsArray()) {
    if (cur->IsObject()) {
      cur = cur->Get(k);
    } else if (cur->IsArray()) {
      auto i = Int(k);
      cur = i && *i >= 0 && static_cast<size_t>(*i) < cur->AsArray().size()
                ? &cur->AsArray()[static_cast<size_t>(*i)]
                : nullptr;
    } else if (cur->IsSet()) {
      // A set member is its own value, so the step lands on k, which lives in the path argument
      // and outlasts the loop.
      cur = cur->Contains(k) ? &k : nullptr;
    } else {
      cur = nullptr;
    }
    if (!cur) return a[2];
  }
  return *cur;
}

Out bObjectKeys(BuiltinHost&, Args a) {
  if (!a[0].IsObject()) return std::nullopt;
  Set s;
  for (const auto& [k, v] : a[0].AsObject()) s.push_back(k);
  return Value::FromSet(std::move(s));
}

// b's members over a's, objects under the same key merged in depth.
Value unionOf(const Value& a, const Value& b) {
  // Only two objects are merged; for anything else b replaces a entirely, arrays and sets
  // included. {"a": {"x": 1}, "c": [1]} with {"a": {"y": 2}, "c": [2]} gives {"a": {"x": 1, "y":
  // 2}, "c": [2]}.
  if (!a.IsObject() || !b.IsObject()) return b;
  Object out = a.AsObject();
  for (const auto& [k, v] : b.AsObject()) {
    // The binary search needs out sorted by key. Inserting at the position it finds keeps it so
    // for the next key and for FromObject.
    auto it = std::lower_bound(out.begin(), out.end(), k,
                               [](const auto& m, const Value& key) { return m.first < key; });
    if (it != out.end() && it->first == k) {
      it->second = unionOf(it->second, v);
    } else {
      out.insert(it, {k, v});
    }
  }
  return Value::FromObject(std::move(out));
}

Out bObjectUnion(BuiltinHost&, Args a) {
  if (!a[0].IsObject() || !a[1].IsObject()) return std::nullopt;
  return unionOf(a[0], a[1]);
}

Out bObjectUnionN(BuiltinHost&, Args a) {
  if (!a[0].IsArray()) return std::nullopt;
  // Folds from the left, so for a key in several objects the last one wins, and an empty array
  // gives an empty object.
  Value out = Value::FromObject({});
  for (const auto& o : a[0].AsArray()) {
    if (!o.IsObject()) return std::nullopt;
    out = unionOf(out, o);
  }
  return out;
}

// The keys named by an array, a set or an object's keys.
std::optional<Set> keysOf(const Value& v) {
  if (const auto* e = Elements(v)) {
    Set s(e->begin(), e->end());
    // keepKeys runs a binary search over the result, and an array may list its keys in any order.
    // Repeated keys do no harm there. The object branch below does not sort, since an object's
    // members already stand in key order.
    std::sort(s.begin(), s.end());
    return s;
  }
  if (v.IsObject()) {
    Set s;
    for (const auto& [k, x] : v.AsObject()) s.push_back(k);
    return s;
  }
  return std::nullopt;
}

Out keepKeys(Args a, bool keep) {
  auto keys = a[0].IsObject() ? keysOf(a[1]) : std::nullopt;
  if (!keys) return std::nullopt;
  Object out;
  for (const auto& m : a[0].AsObject()) {
    // One test serves both built-ins: a member stays when "its key is listed" equals keep. Members
    // are taken in their old order, so the result is still sorted by key.
    if (std::binary_search(keys->begin(), keys->end(), m.first) == keep) out.push_back(m);
  }
  return Value::FromObject(std::move(out));
}

Out bObjectRemove(BuiltinHost&, Args a) { return keepKeys(a, false); }
Out bObjectFilter(BuiltinHost&, Args a) { return keepKeys(a, true); }

// Objects are compared in depth, so {"a": {"b": 1}} is a subset of {"a": {"b": 1, "c": 2}}. Under
// a set or an array the elements must be equal as a whole; {"b": 1} does not match an element
// {"b": 1, "c": 2}.
bool isSubset(const Value& super, const Value& sub) {
  if (super.IsObject() && sub.IsObject()) {
    for (const auto& [k, v] : sub.AsObject()) {
      const Value* s = super.Get(k);
      if (!s || !isSubset(*s, v)) return false;
    }
    return true;
  }
  if (super.IsSet() && (sub.IsSet() || sub.IsArray())) {
    const auto& items = sub.IsSet() ? sub.AsSet() : sub.AsArray();
    return std::all_of(items.begin(), items.end(),
                       [&](const Value& v) { return super.Contains(v); });
  }
  if (super.IsArray() && sub.IsArray()) {
    // A contiguous run of super.
    const Array &x = super.AsArray(), &y = sub.AsArray();
    // std::search finds an empty pattern at x.begin(), which equals x.end() when x is empty too,
    // so without this line [] would not be a subset of [].
    if (y.empty()) return true;
    return std::search(x.begin(), x.end(), y.begin(), y.end()) != x.end();
  }
  // Reached by scalars and by nested pairs of different kinds, such as an array against a set.
  // Those give false here, while bObjectSubset answers nullopt for some such pairs at the top
  // level.
  return super == sub;
}

Out bObjectSubset(BuiltinHost&, Args a) {
  auto collection = [](const Value& v) { return v.IsObject() || v.IsArray() || v.IsSet(); };
  if (!collection(a[0]) || !collection(a[1])) return std::nullopt;
  // An object is comparable only with another object. Of the mixed pairs left, a set may be tested
  // against an array, but an array against a set is refused below because a set has no run order
  // to look for.
  if (a[0].IsObject() != a[1].IsObject()) return std::nullopt;
  if (a[0].IsArray() && a[1].IsSet()) return std::nullopt;
  return Value::Bool(isSubset(a[0], a[1]));
}

// ---- JSON paths: "a/b/0" or ["a", "b", 0] ----
struct PathTree {
  // Set when a path ends here, meaning the whole value below is chosen. pathTree keeps the rule
  // that a leaf has no kids.
  bool leaf = false;
  std::map<Value, PathTree> kids;
};

// Splits a path at '/', without the '~' escapes that pointer handles. Leading slashes are dropped,
// so "/a/b" and "a/b" are the same path, and "" and "/" both name the root with no segments. An
// inner or trailing slash does count: "a/" gives "a" and "".
std::optional<std::vector<Value>> pathSegments(const Value& p) {
  std::vector<Value> segs;
  if (p.IsString()) {
    std::string_view s = p.AsString();
    while (!s.empty() && s.front() == '/') s.remove_prefix(1);
    if (s.empty()) return segs;
    while (true) {
      size_t d = s.find('/');
      segs.push_back(Value::String(std::string(s.substr(0, d))));
      if (d == std::string_view::npos) break;
      s.remove_prefix(d + 1);
    }
    return segs;
  }
  if (p.IsArray()) return p.AsArray();
  return std::nullopt;
}

std::optional<PathTree> pathTree(const Value& paths) {
  const auto* e = Elements(paths);
  if (!e) return std::nullopt;
  PathTree root;
  for (const auto& p : *e) {
    auto segs = pathSegments(p);
    if (!segs) return std::nullopt;
    PathTree* cur = &root;
    for (const auto& s : *segs) {
      // A shorter path has already chosen everything below this point, so the rest of a longer one
      // adds nothing. "a" followed by "a/b" stays a leaf at "a".
      if (cur->leaf) break;
      cur = &cur->kids[s];
    }
    cur->leaf = true;
    // The same rule in the other order: when "a/b" came first, "a" now covers it and the kid "b"
    // is dropped. An empty path makes the root itself a leaf, which the callers test for.
    cur->kids.clear();
  }
  return root;
}

// An array index a path segment names ("0" or 0).
std::optional<size_t> indexOf(const Value& seg, size_t size) {
  std::optional<int64_t> i;
  if (seg.IsString()) {
    auto r = ParseInt(seg.AsString(), 10, 64);
    if (r) i = *r;
  } else {
    i = Int(seg);
  }
  // size is an exclusive bound. Lookups pass the array's length, while addAt passes one more so
  // that an insertion may name the position just past the end.
  if (!i || *i < 0 || static_cast<size_t>(*i) >= size) return std::nullopt;
  return static_cast<size_t>(*i);
}

// Builds the part of v that the tree selects. nullopt means the path goes on but v is a scalar,
// and the caller then leaves that member out: {"a": 1} filtered by "a/b" gives {}. A container
// without matches stays as an empty one, so {"a": {"c": 1}} gives {"a": {}}.
std::optional<Value> filterBy(const Value& v, const PathTree& t) {
  if (t.leaf) return v;
  if (v.IsObject()) {
    Object out;
    for (const auto& [seg, kid] : t.kids) {
      const Value* m = v.Get(seg);
      if (!m) continue;
      if (auto f = filterBy(*m, kid)) out.emplace_back(seg, std::move(*f));
    }
    return Value::MakeObject(std::move(out));
  }
  if (v.IsArray()) {
    // Keyed by position so that the output follows the array and not the order of the segments,
    // where the text "10" comes before "2". Chosen elements close up: index 2 of [7, 8, 9] gives
    // [9].
    std::map<size_t, const PathTree*> picked;
    for (const auto& [seg, kid] : t.kids) {
      if (auto i = indexOf(seg, v.AsArray().size())) picked[*i] = &kid;
    }
    Array out;
    for (const auto& [i, kid] : picked) {
      if (auto f = filterBy(v.AsArray()[i], *kid)) out.push_back(std::move(*f));
    }
    return Value::FromArray(std::move(out));
  }
  if (v.IsSet()) {
    Set out;
    for (const auto& [seg, kid] : t.kids) {
      if (!v.Contains(seg)) continue;
      if (auto f = filterBy(seg, kid)) out.push_back(std::move(*f));
    }
    return Value::FromSet(std::move(out));
  }
  return std::nullopt;
}

// Copies v without the leaves of the tree. It never looks at t.leaf itself, so the caller must
// deal with a leaf before calling. Paths that match nothing have no effect, and a scalar comes
// back unchanged.
Value removeBy(const Value& v, const PathTree& t) {
  auto kid = [&](const Value& seg) -> const PathTree* {
    auto it = t.kids.find(seg);
    return it == t.kids.end() ? nullptr : &it->second;
  };
  if (v.IsObject()) {
    Object out;
    for (const auto& [k, m] : v.AsObject()) {
      const PathTree* p = kid(k);
      if (!p) {
        out.emplace_back(k, m);
      } else if (!p->leaf) {
        out.emplace_back(k, removeBy(m, *p));
      }
    }
    return Value::FromObject(std::move(out));
  }
  if (v.IsArray()) {
    const Array& arr = v.AsArray();
    // Positions are resolved against the original array before anything is dropped, so removing
    // "0" and "1" from [7, 8, 9] leaves [9] with no shifting in between.
    std::map<size_t, const PathTree*> picked;
    for (const auto& [seg, p] : t.kids) {
      if (auto i = indexOf(seg, arr.size())) picked[*i] = &p;
    }
    Array out;
    for (size_t i = 0; i < arr.size(); ++i) {
      auto it = picked.find(i);
      if (it == picked.end()) {
        out.push_back(arr[i]);
      } else if (!it->second->leaf) {
        out.push_back(removeBy(arr[i], *it->second));
      }
    }
    return Value::FromArray(std::move(out));
  }
  if (v.IsSet()) {
    Set out;
    for (const auto& e : v.AsSet()) {
      const PathTree* p = kid(e);
      if (!p) {
        out.push_back(e);
      } else if (!p->leaf) {
        // The trimmed member may sort differently from the one it replaces, so this set can reach
        // FromSet out of order.
        out.push_back(removeBy(e, *p));
      }
    }
    return Value::FromSet(std::move(out));
  }
  return v;
}

Out bJsonFilter(BuiltinHost&, Args a) {
  auto t = a[0].IsObject() ? pathTree(a[1]) : std::nullopt;
  if (!t) return std::nullopt;
  // An empty path was listed, which selects the whole object. With no paths at all the root is not
  // a leaf and has no kids, so the result is {}.
  if (t->leaf) return a[0];
  auto out = filterBy(a[0], *t);
  return out ? *out : Value::FromObject({});
}

Out bJsonRemove(BuiltinHost&, Args a) {
  auto t = a[0].IsObject() ? pathTree(a[1]) : std::nullopt;
  if (!t) return std::nullopt;
  // removeBy does not handle a leaf at the root, so removing the whole document is answered here
  // with an empty object.
  if (t->leaf) return Value::FromObject({});
  return removeBy(a[0], *t);
}

// ---- JSON patch ----
// A JSON pointer ("/a/b~1c" -> "a", "b/c") or an array of segments.
std::optional<std::vector<Value>> pointer(const Value& p) {
  if (p.IsArray()) return p.AsArray();
  if (!p.IsString()) return std::nullopt;
  std::vector<Value> segs;
  std::string_view s = p.AsString();
  // "" names the whole document, while "/" names the member whose key is empty.
  if (s.empty()) return segs;
  if (s.front() != '/') return std::nullopt;
  s.remove_prefix(1);
  while (true) {
    size_t d = s.find('/');
    std::string seg(s.substr(0, d));
    std::string un;
    for (size_t i = 0; i < seg.size(); ++i) {
      // Unescaping comes after the split, so an escaped slash does not divide a segment. A single
      // pass from left to right keeps "~01" as "~1": "~0" gives '~' and the '1' is then plain
      // text. A '~' before any other character is kept.
      if (seg[i] == '~' && i + 1 < seg.size() && (seg[i + 1] == '0' || seg[i + 1] == '1')) {
        un += seg[i + 1] == '0' ? '~' : '/';
        ++i;
      } else {
        un += seg[i];
      }
    }
    segs.push_back(Value::String(std::move(un)));
    if (d == std::string_view::npos) break;
    s.remove_prefix(d + 1);
  }
  return segs;
}

// Finds one step down from c, or nullptr when it is absent or c is a scalar. The pointer refers
// into c, so it holds only while c is left unchanged.
const Value* child(const Value& c, const Value& seg) {
  if (c.IsObject()) return c.Get(seg);
  if (c.IsArray()) {
    auto i = indexOf(seg, c.AsArray().size());
    return i ? &c.AsArray()[*i] : nullptr;
  }
  if (c.IsSet()) {
    for (const auto& e : c.AsSet()) {
      if (e == seg) return &e;
    }
  }
  return nullptr;
}

const Value* at(const Value& doc, std::span<const Value> segs) {
  const Value* cur = &doc;
  for (const auto& s : segs) {
    cur = child(*cur, s);
    if (!cur) return nullptr;
  }
  return cur;
}

using Leaf = std::function<Out(const Value& container, const Value& seg)>;

// Rebuilds doc with leaf applied to the container of the last segment.
Out update(const Value& doc, std::span<const Value> segs, const Leaf& leaf) {
  // segs must not be empty; addAt and removeAt handle that case before calling. For /a/b on {"a":
  // {"b": 1}}, the first call descends to the value of "a", leaf runs there with "b", and the
  // outer call puts the result into a copy of the document.
  if (segs.size() == 1) return leaf(doc, segs[0]);
  const Value* c = child(doc, segs[0]);
  // Every container on the way must already exist: adding at /x/y fails when there is no x.
  if (!c) return std::nullopt;
  auto inner = update(*c, segs.subspan(1), leaf);
  if (!inner) return std::nullopt;
  if (doc.IsObject()) {
    Object o = doc.AsObject();
    for (auto& m : o) {
      if (m.first == segs[0]) m.second = std::move(*inner);
    }
    return Value::FromObject(std::move(o));
  }
  if (doc.IsArray()) {
    Array arr = doc.AsArray();
    // child found this segment above, so indexOf has a value here.
    arr[*indexOf(segs[0], arr.size())] = std::move(*inner);
    return Value::FromArray(std::move(arr));
  }
  Set s;
  for (const auto& e : doc.AsSet()) s.push_back(e == segs[0] ? *inner : e);
  return Value::FromSet(std::move(s));
}

Out addAt(const Value& doc, std::span<const Value> segs, const Value& v) {
  // Adding at the root replaces the whole document.
  if (segs.empty()) return v;
  return update(doc, segs, [&](const Value& c, const Value& seg) -> Out {
    if (c.IsObject()) {
      Object o;
      for (const auto& m : c.AsObject()) {
        // Leaves out an existing member under the same key, so adding to an object also
        // overwrites.
        if (!(m.first == seg)) o.push_back(m);
      }
      o.emplace_back(seg, v);
      // The new member was put at the end, regardless of key order, hence MakeObject and not the
      // FromObject used where members keep their order.
      return Value::MakeObject(std::move(o));
    }
    if (c.IsArray()) {
      Array arr = c.AsArray();
      if (seg.IsString() && seg.AsString() == "-") {
        arr.push_back(v);
      } else {
        // Inserts before the named element, and an index equal to the length appends: index 2 of
        // [7, 8] is allowed, 3 is not.
        auto i = indexOf(seg, arr.size() + 1);
        if (!i) return std::nullopt;
        arr.insert(arr.begin() + static_cast<ptrdiff_t>(*i), v);
      }
      return Value::FromArray(std::move(arr));
    }
    if (c.IsSet()) {
      Set s = c.AsSet();
      // For a set the last segment is ignored and only v decides what is added.
      s.push_back(v);
      return Value::FromSet(std::move(s));
    }
    return std::nullopt;
  });
}

Out removeAt(const Value& doc, std::span<const Value> segs) {
  // The document as a whole cannot be removed, which also makes a move from "" fail.
  if (segs.empty()) return std::nullopt;
  return update(doc, segs, [&](const Value& c, const Value& seg) -> Out {
    // Removing something absent is a failure, not a no-op. The check also guarantees that the
    // indexOf below has a value.
    if (!child(c, seg)) return std::nullopt;
    if (c.IsObject()) {
      Object o;
      for (const auto& m : c.AsObject()) {
        if (!(m.first == seg)) o.push_back(m);
      }
      return Value::FromObject(std::move(o));
    }
    if (c.IsArray()) {
      Array arr = c.AsArray();
      arr.erase(arr.begin() + static_cast<ptrdiff_t>(*indexOf(seg, arr.size())));
      return Value::FromArray(std::move(arr));
    }
    Set s;
    for (const auto& e : c.AsSet()) {
      if (!(e == seg)) s.push_back(e);
    }
    return Value::FromSet(std::move(s));
  });
}

Out bJsonPatch(BuiltinHost& h, Args a) {
  if (!a[1].IsArray()) return std::nullopt;
  // Operations run in order, each on the result of the one before. They work on this copy, so when
  // one fails the partial result is dropped and the whole patch gives nullopt.
  Value doc = a[0];
  for (const auto& op : a[1].AsArray()) {
    h.Check();
    if (!op.IsObject()) return std::nullopt;
    const Value* name = op.Get(Value::String("op"));
    const Value* path = op.Get(Value::String("path"));
    if (!name || !name->IsString() || !path) return std::nullopt;
    auto segs = pointer(*path);
    if (!segs) return std::nullopt;
    const std::string& n = name->AsString();
    const Value* value = op.Get(Value::String("value"));
    Out next;
    if (n == "add" || n == "replace" || n == "test") {
      if (!value) return std::nullopt;
      if (n == "add") {
        next = addAt(doc, *segs, *value);
      } else if (n == "replace") {
        // The target must exist, otherwise a replace would quietly act as an add.
        if (!at(doc, *segs)) return std::nullopt;
        next = segs->empty() ? Out(*value) : removeAt(doc, *segs);
        // Removing and then adding at the same index keeps the position: replacing /1 of [1, 2, 3]
        // by 9 goes through [1, 3] to [1, 9, 3]. For the last element the index equals the
        // shortened length, which addAt accepts.
        if (next && !segs->empty()) next = addAt(*next, *segs, *value);
      } else {
        const Value* cur = at(doc, *segs);
        if (!cur || !(*cur == *value)) return std::nullopt;
        next = doc;
      }
    } else if (n == "remove") {
      next = removeAt(doc, *segs);
    } else if (n == "move" || n == "copy") {
      const Value* from = op.Get(Value::String("from"));
      auto fsegs = from ? pointer(*from) : std::nullopt;
      if (!fsegs) return std::nullopt;
      const Value* v = at(doc, *fsegs);
      if (!v) return std::nullopt;
      Value moved = *v;
      if (n == "move") {
        // A value cannot move into itself.
        if (segs->size() > fsegs->size() &&
            std::equal(fsegs->begin(), fsegs->end(), segs->begin())) {
          return std::nullopt;
        }
        // The target path is read after the removal: moving /0 to /2 in [1, 2, 3] first leaves [2,
        // 3], then inserts at 2 and gives [2, 3, 1].
        next = removeAt(doc, *fsegs);
        if (next) next = addAt(*next, *segs, moved);
      } else {
        next = addAt(doc, *segs, moved);
      }
    } else {
      return std::nullopt;
    }
    if (!next) return std::nullopt;
    doc = std::move(*next);
  }
  return doc;
}

// ---- graphs ----
// The neighbours of node (none when its edges are not a collection), or
// nullptr when the graph has no such node.
const std::vector<Value>* edges(const Value& graph, const Value& node) {
  // Static, because the pointer returned below must outlive the call.
  static const std::vector<Value> none;
  const Value* e = graph.Get(node);
  if (!e) return nullptr;
  const auto* list = Elements(*e);
  return list ? list : &none;
}

Out bReachable(BuiltinHost& h, Args a) {
  const auto* initial = Elements(a[1]);
  if (!a[0].IsObject() || !initial) return std::nullopt;
  Set reached;
  // Holds every node taken from the queue, also those the graph does not have, while reached takes
  // only nodes that are keys of the graph.
  std::set<Value> seen;
  std::vector<Value> queue(initial->begin(), initial->end());
  while (!queue.empty()) {
    Value node = std::move(queue.back());
    queue.pop_back();
    // A node is expanded once, which ends cycles and skips repeats in the queue. Taking from the
    // back makes this depth first, but the result is a set, so the order of visits does not show.
    if (!seen.insert(node).second) continue;
    // seen grew by one just above, so this calls Check once per 1024 distinct nodes.
    if ((seen.size() & 1023) == 0) h.Check();
    const auto* next = edges(a[0], node);
    if (!next) continue;
    reached.push_back(node);
    queue.insert(queue.end(), next->begin(), next->end());
  }
  return Value::FromSet(std::move(reached));
}

// Every path from a start node to a node without edges; a step to a node
// the walk already left from ends the path before it (so cycles end).
Out bReachablePaths(BuiltinHost& h, Args a) {
  const auto* initial = Elements(a[1]);
  if (!a[0].IsObject() || !initial) return std::nullopt;
  Set paths;
  std::set<Value> left;
  Array path;
  auto commit = [&] {
    // The path is empty when a start node is missing from the graph; such a start adds nothing.
    if (!path.empty()) paths.push_back(Value::FromArray(path));
  };
  std::function<void(const Value&)> walk = [&](const Value& node) {
    h.Check();
    const auto* next = edges(a[0], node);
    // A neighbour that is not a key of the graph is not added: with only {"a": ["b"]}, starting at
    // "a" gives the path ["a"].
    if (!next) {
      commit();
      return;
    }
    path.push_back(node);
    if (next->empty()) commit();
    for (const auto& n : *next) {
      if (left.count(n)) {
        commit();
        continue;
      }
      // Marked before descending so that deeper steps see it. For a -> b -> a, the walk leaves a,
      // reaches b, finds a already marked and commits [a, b].
      left.insert(node);
      walk(n);
    }
    // Restores the shared path for the caller's next neighbour; each push needs its pop.
    path.pop_back();
  };
  for (const auto& n : *initial) walk(n);
  return Value::FromSet(std::move(paths));
}

// [path, value] for every node of a value, itself first.
void walkInto(BuiltinHost& h, const Value& v, Array& path, Array& out) {
  if ((out.size() & 1023) == 1023) h.Check();
  // Tested before the push, so with a limit of 3 it is the fourth node that fails.
  if (static_cast<int64_t>(out.size()) >= h.limits().max_collection) {
    h.Fail("walk: the value has more nodes than the collection limit");
  }
  // Parents come before their children. {"a": [5]} gives [[], {"a": [5]}], then [["a"], [5]], then
  // [["a", 0], 5].
  out.push_back(Value::FromArray({Value::FromArray(path), v}));
  auto step = [&](const Value& key, const Value& child) {
    path.push_back(key);
    walkInto(h, child, path, out);
    path.pop_back();
  };
  if (v.IsObject()) {
    for (const auto& [k, m] : v.AsObject()) step(k, m);
  } else if (v.IsArray()) {
    for (size_t i = 0; i < v.AsArray().size(); ++i) {
      step(Value::Int(static_cast<int64_t>(i)), v.AsArray()[i]);
    }
  } else if (v.IsSet()) {
    // A set has no separate keys, so a member serves as both path step and value.
    for (const auto& e : v.AsSet()) step(e, e);
  }
}

Out bWalk(BuiltinHost& h, Args a) {
  Array path, out;
  walkInto(h, a[0], path, out);
  return Value::FromArray(std::move(out));
}

// The functions index their arguments without checking the count, so each arity must cover the
// highest index its function reads. walk is marked as a relation: its signature describes a single
// [path, value] pair, while bWalk returns an array of all of them.
constexpr std::array kTable = {
    BuiltinInfo{"and", 2, bAnd, "(set[any], set[any]) -> set[any]"},
    BuiltinInfo{"array.concat", 2, bArrayConcat, "(array[any], array[any]) -> array[any]"},
    BuiltinInfo{"array.flatten", 1, bArrayFlatten, "(array[any]) -> array[any]"},
    BuiltinInfo{"array.reverse", 1, bArrayReverse, "(array[any]) -> array[any]"},
    BuiltinInfo{"array.slice", 3, bArraySlice, "(array[any], number, number) -> array[any]"},
    BuiltinInfo{"graph.reachable", 2, bReachable,
                "(object[any: array[any]|set[any]], array[any]|set[any]) -> set[any]"},
    BuiltinInfo{"graph.reachable_paths", 2, bReachablePaths,
                "(object[any: array[any]|set[any]], array[any]|set[any]) -> set[array[any]]"},
    BuiltinInfo{"intersection", 1, bIntersection, "(set[set[any]]) -> set[any]"},
    BuiltinInfo{"json.filter", 2, bJsonFilter,
                "(object[any: any], array[string|array[any]]|set[string|array[any]]) -> "
                "object[any: any]"},
    BuiltinInfo{"json.patch", 2, bJsonPatch,
                "(any, array[object[any: any]{op: string, path: any}]) -> any"},
    BuiltinInfo{"json.remove", 2, bJsonRemove,
                "(object[any: any], array[string|array[any]]|set[string|array[any]]) -> "
                "object[any: any]"},
    BuiltinInfo{"object.filter", 2, bObjectFilter,
                "(object[any: any], array[any]|object[any: any]|set[any]) -> object[any: any]"},
    BuiltinInfo{"object.get", 3, bObjectGet, "(object[any: any], any, any) -> any"},
    BuiltinInfo{"object.keys", 1, bObjectKeys, "(object[any: any]) -> set[any]"},
    BuiltinInfo{"object.remove", 2, bObjectRemove,
                "(object[any: any], array[any]|object[any: any]|set[any]) -> object[any: any]"},
    BuiltinInfo{"object.subset", 2, bObjectSubset,
                "(array[any]|object[any: any]|set[any], array[any]|object[any: any]|set[any]) "
                "-> boolean"},
    BuiltinInfo{"object.union", 2, bObjectUnion,
                "(object[any: any], object[any: any]) -> object[any: any]"},
    BuiltinInfo{"object.union_n", 1, bObjectUnionN,
                "(array[object[any: any]]) -> object[any: any]"},
    BuiltinInfo{"or", 2, bOr, "(set[any], set[any]) -> set[any]"},
    BuiltinInfo{"set_diff", 2, bSetDiff, "(set[any], set[any]) -> set[any]"},
    BuiltinInfo{"union", 1, bUnion, "(set[set[any]]) -> set[any]"},
    BuiltinInfo{.name = "walk",
                .arity = 1,
                .fn = bWalk,
                .sig = "(any) -> [array[any], any]",
                .relation = true},
};

}  // namespace

// The span only views kTable, which has static storage and so stays valid for the whole run.
std::span<const BuiltinInfo> CollectionBuiltins() { return kTable; }

}  // namespace qmhub::rego::internal
