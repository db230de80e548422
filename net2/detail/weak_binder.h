#pragma once

// A member function bound to a weak reference of its object, with optional leading arguments. Calling it takes a
// strong reference for the length of the call and calls the member only while the object exists; otherwise it
// does nothing. The network layers hand these down as completions and handlers (inside a strand's binding where
// the completion must run on the strand), so a pending operation never keeps its object alive and a completion
// never reaches a destroyed object.

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <tuple>
#include <type_traits>
#include <utility>

namespace sys {
namespace detail {

template <class object_t, class member_t, class... bound_t>
class weak_binder {
 public:
  weak_binder(member_t member, const boost::weak_ptr<object_t>& object, bound_t... bound)
      : object_(object), member_(member), bound_(std::move(bound)...) {}

  template <class... args_t>
  void operator()(args_t&&... args) const {
    const boost::shared_ptr<object_t> strong = object_.lock();
    if (!strong) return;
    std::apply([&](const bound_t&... bound) { ((*strong).*member_)(bound..., std::forward<args_t>(args)...); },
               bound_);
  }

 private:
  boost::weak_ptr<object_t> object_;
  member_t member_;
  std::tuple<bound_t...> bound_;
};

template <class object_t, class member_t, class... bound_t>
weak_binder<object_t, member_t, std::decay_t<bound_t>...> bind_weak(member_t member,
                                                                    const boost::shared_ptr<object_t>& object,
                                                                    bound_t&&... bound) {
  return weak_binder<object_t, member_t, std::decay_t<bound_t>...>(member, object, std::forward<bound_t>(bound)...);
}

}  // namespace detail
}  // namespace sys
