// The interface of the runtime tests' server library (test_server.cpp).
#pragma once

#include "platform/automation/include/TqAutomation.h"

struct ITestCounter : IDispatch {
  using Base = IDispatch;
  TQ_IID(0x7D1E2C55, 0x0B9A, 0x4F61, 0x8E, 0x2D, 0x51, 0x3A, 0x90, 0x6C, 0x11, 0x0F);
  virtual HRESULT get_Value(LONG* out) = 0;
  virtual HRESULT Add(LONG delta, LONG* total) = 0;
};

constexpr CLSID kTestCounterClsid{0x2B6A8F01, 0x91C4, 0x4D0E, {0xA7, 0x33, 0x6E, 0x15, 0x02, 0xBD, 0x44, 0x90}};
