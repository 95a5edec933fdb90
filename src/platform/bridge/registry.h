// The bound methods the page can call, by full name "cmd.<Service>.<Method>".
// A call takes its arguments as one JSON list and answers with a plain JSON
// value or an error whose text the page receives.
//
// Thread safety: Call, Has and Names may run on any thread at once and with
// Add (mu_, shared for look-ups); a handler runs outside the lock, on the
// calling thread.
#pragma once

#include <functional>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/bridge/convert.h"
#include "pkg/utils/context.h"
#include "pkg/utils/error.h"
#include "pkg/utils/json.h"

namespace tolvar::bridge {

using Handler = std::function<Result<Json>(const Context& ctx, const Json& args)>;

namespace detail {

template <typename T> struct IsResult : std::false_type {};
template <typename T> struct IsResult<std::expected<T, Error>> : std::true_type {};

template <typename R>
Result<Json> ResultToJson(R&& r) {
  using T = std::remove_cvref_t<R>;
  if constexpr (IsResult<T>::value) {
    if (!r) return std::unexpected(std::move(r).error());
    if constexpr (std::is_void_v<typename T::value_type>) {
      return Json(nullptr);  // methods that only return an error answer null
    } else {
      return ToJson(*r);
    }
  } else {
    return ToJson(r);
  }
}

template <typename... A>
constexpr bool TakesContext() {
  if constexpr (sizeof...(A) == 0) {
    return false;
  } else {
    using First = std::tuple_element_t<0, std::tuple<A...>>;
    return std::is_same_v<First, const Context&>;
  }
}

Status CheckArgs(std::string_view name, const Json& args, size_t expected);
Error ArgumentError(std::string_view name, size_t index, const Error& cause);

// Converts args[I...] to the page parameters Ps... and invokes fn.
template <typename Ps, typename Fn, size_t... I>
Result<Json> Invoke(std::string_view name, const Json& args, Fn&& fn, std::index_sequence<I...>) {
  Ps values;
  Status st = Ok();
  [[maybe_unused]] auto convert = [&]<size_t K>(std::integral_constant<size_t, K>) {
    if (!st) return;  // left to right, stopping at the first bad argument
    if (auto r = FromJson(args[K], std::get<K>(values)); !r) st = std::unexpected(ArgumentError(name, K, r.error()));
  };
  (convert(std::integral_constant<size_t, I>{}), ...);
  if (!st) return std::unexpected(std::move(st).error());
  using R = decltype(fn(std::move(std::get<I>(values))...));
  if constexpr (std::is_void_v<R>) {
    fn(std::move(std::get<I>(values))...);
    return Json(nullptr);
  } else {
    return ResultToJson(fn(std::move(std::get<I>(values))...));
  }
}

// call(ctx, page arguments...) behind the JSON list.
template <typename... P, typename Call>
Handler PageHandler(std::string name, Call call) {
  return [name = std::move(name), call = std::move(call)](const Context& ctx, const Json& args) -> Result<Json> {
    if (auto st = CheckArgs(name, args, sizeof...(P)); !st) return std::unexpected(std::move(st).error());
    return Invoke<std::tuple<std::remove_cvref_t<P>...>>(
        name, args, [&](auto&&... v) -> decltype(auto) { return call(ctx, std::forward<decltype(v)>(v)...); },
        std::index_sequence_for<P...>{});
  };
}

template <bool WithContext, typename... A> struct Maker;
template <typename... P> struct Maker<false, P...> {
  template <typename Call>
  static Handler Make(std::string name, Call call) {
    return PageHandler<P...>(std::move(name), [call = std::move(call)](const Context&, auto&&... v) -> decltype(auto) {
      return call(std::forward<decltype(v)>(v)...);
    });
  }
};
template <typename C, typename... P> struct Maker<true, C, P...> {
  template <typename Call>
  static Handler Make(std::string name, Call call) {
    return PageHandler<P...>(std::move(name), [call = std::move(call)](const Context& ctx, auto&&... v) -> decltype(auto) {
      return call(ctx, std::forward<decltype(v)>(v)...);
    });
  }
};

template <typename R, typename... A, typename Call>
Handler MakeHandler(std::string name, Call call) {
  return Maker<TakesContext<A...>(), A...>::Make(std::move(name), std::move(call));
}

template <typename F> struct Signature;
template <typename R, typename... A> struct Signature<std::function<R(A...)>> {
  template <typename Call>
  static Handler Make(std::string name, Call call) { return MakeHandler<R, A...>(std::move(name), std::move(call)); }
};

}  // namespace detail

class Registry {
 public:
  // The full name the page calls: "cmd.<service>.<method>".
  static std::string FullName(std::string_view service, std::string_view method);

  // Registers a raw handler; binding one name twice is a programming error
  // and aborts at start-up.
  void Add(std::string_view service, std::string_view method, Handler handler);

  // registry.Bind("App", "GetVersion", &App::GetVersion, &app): argument and
  // result types are taken from the method; a first parameter
  // `const Context&` is supplied by the registry and is not a page argument.
  template <typename R, typename C, typename... A>
  void Bind(std::string_view service, std::string_view method, R (C::*fn)(A...), C* obj) {
    Add(service, method, detail::MakeHandler<R, A...>(FullName(service, method),
        [fn, obj](auto&&... v) -> decltype(auto) { return (obj->*fn)(std::forward<decltype(v)>(v)...); }));
  }
  template <typename R, typename C, typename... A>
  void Bind(std::string_view service, std::string_view method, R (C::*fn)(A...) const, const C* obj) {
    Add(service, method, detail::MakeHandler<R, A...>(FullName(service, method),
        [fn, obj](auto&&... v) -> decltype(auto) { return (obj->*fn)(std::forward<decltype(v)>(v)...); }));
  }
  // A lambda or function with a fixed signature.
  template <typename F>
  void BindFunction(std::string_view service, std::string_view method, F fn) {
    using Sig = decltype(std::function{fn});
    Add(service, method, detail::Signature<Sig>::Make(FullName(service, method), std::move(fn)));
  }

  // Never throws; an unknown name, a bad argument list or a failing method
  // gives an error.
  Result<Json> Call(const Context& ctx, std::string_view full_name, const Json& args) const;

  bool Has(std::string_view full_name) const;
  // Every bound full name, sorted.
  std::vector<std::string> Names() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, Handler, std::less<>> handlers_;
};

}  // namespace tolvar::bridge
