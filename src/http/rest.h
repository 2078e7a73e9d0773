#pragma once

// Small pieces the REST resources share: mounting a resource's route table
// and the text of a body that does not read as JSON. Header-only and light:
// it adds nothing to http.h's includes.
//
//   Status Handler::Register(http::Router& r) const {
//     return http::HandleMethods(r, this, {
//         {"GET /api/v1/things/{id}", &Handler::Get},
//         {"POST /api/v1/things", &Handler::Create},
//     });
//   }

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "http/http.h"
#include "kit/error.h"

namespace qmhub::http {

// A route served by a const member function of a handler object.
template <class H>
struct MethodRoute {
  std::string_view pattern;
  void (H::*fn)(Request&, Response&) const;
};

// A route served by a free function given the resource's providers.
template <class P>
struct ProviderRoute {
  std::string_view pattern;
  void (*fn)(const P&, Request&, Response&);
};

// Adds the routes in their order; the first refused pattern ends it with
// the router's error. The handler must outlive the router's use.
template <class H>
Status HandleMethods(Router& r, const H* handler,
                     std::initializer_list<MethodRoute<std::type_identity_t<H>>> routes) {
  for (const auto& route : routes) {
    auto fn = route.fn;
    if (auto st =
            r.Handle(route.pattern,
                     [handler, fn](Request& req, Response& res) { (handler->*fn)(req, res); });
        !st) {
      return st;
    }
  }
  return Ok();
}

// The same for free functions; every route shares the one providers value.
template <class P>
Status HandleWith(Router& r, std::shared_ptr<const P> providers,
                  std::initializer_list<ProviderRoute<std::type_identity_t<P>>> routes) {
  for (const auto& route : routes) {
    auto fn = route.fn;
    if (auto st =
            r.Handle(route.pattern,
                     [providers, fn](Request& req, Response& res) { fn(*providers, req, res); });
        !st) {
      return st;
    }
  }
  return Ok();
}

// "invalid JSON body: " and the reader's text without its "json: " word.
inline std::string InvalidJSONBody(const Error& err) {
  std::string_view text = err.message();
  if (text.starts_with("json: ")) text.remove_prefix(6);
  return "invalid JSON body: " + std::string(text);
}

}  // namespace qmhub::http
