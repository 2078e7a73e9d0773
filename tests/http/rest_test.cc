/*
 * Checks the helpers that mount several routes in one call, and the text given for an unreadable
 * JSON body. HandleMethods binds patterns to const member functions of one object, and HandleWith
 * binds them to free functions that share one providers value. The tests mount the routes on a
 * Router, then send requests through serve() and compare the answers.
 */
#include "http/rest.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "serve_testing.h"

namespace qmhub::http {
namespace {

class Resource {
 public:
  explicit Resource(std::string name) : name_(std::move(name)) {}

  // second sits between two valid routes, so a malformed one shows where mounting stops: the GET
  // before it is in place, the DELETE after it is not.
  Status Register(Router& r, std::string_view second) const {
    return HandleMethods(r, this,
                         {
                             {"GET /things/{id}", &Resource::Get},
                             {second, &Resource::Create},
                             {"DELETE /things/{id}", &Resource::Get},
                         });
  }

 private:
  void Get(Request& req, Response& res) const {
    res.SetBody(name_ + " get " + req.PathValue("id"), "text/plain");
  }
  void Create(Request&, Response& res) const {
    res.status = 201;
    res.SetBody(name_ + " create", "text/plain");
  }

  std::string name_;
};

TEST(HandleMethods, MountsEachRouteOnItsHandlerAndStopsAtTheFirstRefusal) {
  Resource things("things");
  Router r;
  ASSERT_TRUE(things.Register(r, "POST /things"));
  EXPECT_EQ(serve(r, "GET", "/things/7").body, "things get 7");
  Response created = serve(r, "POST", "/things");
  EXPECT_EQ(created.status, 201);
  EXPECT_EQ(created.body, "things create");
  // DELETE is mounted on Get as well, hence the word "get" in its answer.
  EXPECT_EQ(serve(r, "DELETE", "/things/8").body, "things get 8");

  // A malformed pattern is the router's error, and the routes after it are
  // not mounted.
  Router bad;
  Status st = things.Register(bad, "POST /things/{");
  ASSERT_FALSE(st);
  // A fresh router is given the same bad pattern, so the test compares the two messages without
  // fixing their wording.
  Router probe;
  EXPECT_EQ(st.error().message(),
            probe.Handle("POST /things/{", [](Request&, Response&) {}).error().message());
  EXPECT_EQ(serve(bad, "GET", "/things/7").body, "things get 7");
  // 405 and not 404: the GET route on this path was mounted before the failure, so the path is
  // known but the method is not.
  EXPECT_EQ(serve(bad, "DELETE", "/things/7").status, 405);
}

struct Providers {
  std::string greeting;
};

void hello(const Providers& p, Request& req, Response& res) {
  res.SetBody(p.greeting + " " + req.PathValue("who"), "text/plain");
}

TEST(HandleWith, EveryRouteSeesTheOneProvidersValue) {
  Router r;
  ASSERT_TRUE(HandleWith(r, std::make_shared<const Providers>(Providers{"hello"}),
                         {{"GET /hello/{who}", hello}, {"POST /hello/{who}", hello}}));
  EXPECT_EQ(serve(r, "GET", "/hello/ann").body, "hello ann");
  EXPECT_EQ(serve(r, "POST", "/hello/bo").body, "hello bo");
  // The pattern is already mounted on r, so the router refuses it and HandleWith passes the
  // failure on.
  EXPECT_FALSE(HandleWith(r, std::make_shared<const Providers>(), {{"GET /hello/{who}", hello}}));
}

TEST(InvalidJSONBody, DropsTheReadersJsonWordOnly) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"json: unexpected end of JSON input", "invalid JSON body: unexpected end of JSON input"},
      {"the body must be a JSON object", "invalid JSON body: the body must be a JSON object"},
      {"field \"as\": json: bad", "invalid JSON body: field \"as\": json: bad"},
  };
  // The word is dropped at the start of the message; the third row has it after the field name and
  // keeps it.
  for (const auto& c : cases) EXPECT_EQ(InvalidJSONBody(Error(c.in)), c.want) << c.in;
}

}  // namespace
}  // namespace qmhub::http
