// A counted reference to a router link (IMsgConnection, common/router_module.h) held by a
// module's table or task: the holder adds one reference when it takes the link and releases it
// when it lets go. Not locked: the owner of the holder guards it.
#pragma once

#include <utility>

#include "common/router_module.h"

namespace tq {

class LinkRef {
 public:
  LinkRef() = default;
  explicit LinkRef(IMsgConnection* link) : link_(link) {
    if (link_) link_->AddRef();
  }
  LinkRef(const LinkRef& o) : LinkRef(o.link_) {}
  LinkRef& operator=(const LinkRef& o) {
    LinkRef copy(o);
    std::swap(link_, copy.link_);
    return *this;
  }
  LinkRef(LinkRef&& o) noexcept : link_(o.link_) { o.link_ = nullptr; }
  LinkRef& operator=(LinkRef&& o) noexcept {
    std::swap(link_, o.link_);
    return *this;
  }
  ~LinkRef() {
    if (link_) link_->Release();
  }
  IMsgConnection* get() const { return link_; }
  // The link with a reference for the caller.
  IMsgConnection* share() const {
    if (link_) link_->AddRef();
    return link_;
  }

 private:
  IMsgConnection* link_ = nullptr;
};

}  // namespace tq
