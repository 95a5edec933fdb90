// A reference to an object made after the one that holds it, for two
// objects that need each other: composition builds the reference first,
// hands it to the earlier object's constructor, and fills it once the later
// object exists. Held weakly: whoever made the later object keeps it alive,
// so the two never keep each other.
//
// Thread safety: Fill and Get may run on any thread at once (one lock over
// the weak pointer). Get gives null until it is filled and once the object
// is gone.
#pragma once

#include <memory>
#include <mutex>

namespace tolvar {

template <class T>
class LateRef {
 public:
  LateRef() = default;
  explicit LateRef(const std::shared_ptr<T>& object) : object_(object) {}
  LateRef(const LateRef&) = delete;
  LateRef& operator=(const LateRef&) = delete;

  void Fill(const std::shared_ptr<T>& object) {
    std::lock_guard lock(mu_);
    object_ = object;
  }
  std::shared_ptr<T> Get() const {
    std::lock_guard lock(mu_);
    return object_.lock();
  }

 private:
  mutable std::mutex mu_;
  std::weak_ptr<T> object_;
};

}  // namespace tolvar
