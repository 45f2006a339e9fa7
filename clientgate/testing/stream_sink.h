// A datastream sink of the gate's end-to-end tests that writes down what it is told: states (and
// ErrorCode at each error state) and rows as short texts ("ins quote 1 10": kind, table, the
// first field and the field "price"). Sink is a vtable sink (ITqDataStreamEvents2); Receiver is
// called through the vtable of the dispatch interface ITqDataStreamEvents.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "TqClientGate.h"
#include "clientgate/testing/gate_testing.h"
#include "platform/automation/object_layer.h"

namespace tqcgtest {

template <class Derived, class Base, class Itf>
class RecordingSinkT : public tqauto::ObjectRoot<Derived, tqauto::NoLock>, public Base {
 public:
  using Interfaces = tqauto::InterfaceList<Itf>;
  HRESULT StreamStateChanged(ITqDataStream* stream, TDataStreamState s) override {
    states.push_back(s);
    events.push_back("state " + std::to_string(s));
    ULONG error = 0;
    if (s == DS_STATE_ERROR && stream->get_ErrorCode(&error) == S_OK) errors.push_back(error);
    return S_OK;
  }
  HRESULT StreamDataInserted(ITqDataStream*, BSTR table, ITqRecord* rec) override {
    return row("ins", table, rec);
  }
  HRESULT StreamDataUpdated(ITqDataStream*, BSTR table, LONGLONG, ITqRecord* rec) override {
    return row("upd", table, rec);
  }
  HRESULT StreamDataDeleted(ITqDataStream*, BSTR table, LONGLONG, ITqRecord* rec) override {
    return row("del", table, rec);
  }
  HRESULT StreamDatumDeleted(ITqDataStream*, BSTR table, LONGLONG rev) override {
    events.push_back("datum " + text(table) + " " + std::to_string(rev));
    return S_OK;
  }
  HRESULT StreamDBWillBeDeleted(ITqDataStream*) override { return S_OK; }
  HRESULT StreamLifeNumChanged(ITqDataStream*, LONG) override { return S_OK; }
  HRESULT StreamDataBegin(ITqDataStream*) override { return S_OK; }
  HRESULT StreamDataEnd(ITqDataStream*) override { return S_OK; }

  std::vector<int32_t> states;
  std::vector<std::string> events;
  std::vector<ULONG> errors;  // ErrorCode at each DS_STATE_ERROR

 private:
  HRESULT row(const char* kind, BSTR table, ITqRecord* rec) {
    LONG id = 0, price = 0;
    rec->GetValAsLongByIndex(0, &id);
    rec->GetValAsLong(Bstr("price"), &price);
    events.push_back(std::string(kind) + " " + text(table) + " " + std::to_string(id) + " " + std::to_string(price));
    return S_OK;
  }
};
class Sink : public RecordingSinkT<Sink, ITqDataStreamEvents2, ITqDataStreamEvents2> {};
class Receiver
    : public RecordingSinkT<Receiver, tqauto::DispatchImpl<ITqDataStreamEvents>, ITqDataStreamEvents> {};

}  // namespace tqcgtest
