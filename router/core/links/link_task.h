// The base of the links' task-pool tasks that act on one counted object (a link or its
// dispatcher): the task holds a reference to it for as long as it is queued or running.
#pragma once

#include "router/core/engine/iocp.h"

namespace conn {

template <class Obj>
class CObjectTask : public iocp::CIocpTask {
 public:
  CObjectTask(Obj* object, const char* name) : object_(object), name_(name) {
    object_->AddRef();
  }
  ~CObjectTask() override { object_->Release(); }
  const char* GetName() override { return name_; }

 protected:
  Obj* object_;

 private:
  const char* name_;  // a constant text
};

}  // namespace conn
