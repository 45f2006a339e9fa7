// CTqApplication: the gate's application object. The first one made in the process is the
// application singleton: it starts the libraries the gate uses (process INI, process log, MQ
// client, DB library, replication client) and stops them when it is destroyed, registers the
// library's version with the statistics registry and keeps the default parser kind of business
// messages. Every other gate object holds one reference on the singleton from its FinalConstruct
// (StartUp with its class name) to its FinalRelease (SinkRelease), so the libraries stay started
// while any gate object lives. A gate object made before any StartUp starts the gate with
// "TqClientGate.ini"; that start keeps a reference nobody releases, so the singleton then lives
// until the process ends.
//
// Locking: the application lock (gate_module.h) guards the singleton pointer, the singleton's
// reference counting through StartUp/SinkRelease with a class name, StartUp, ParserType and the
// TCP no-delay switch, in both builds. The whole library start runs under it, so two threads
// making their first gate objects at once start the libraries once.
#pragma once

#include <cstdint>
#include <memory>

#include "TqClientGate.h"
#include "clientgate/gate_conventions.h"
#include "clientgate/gate_types.h"
#include "common/module_identity.h"
#include "platform/automation/object_layer.h"

namespace tqcg {

const tqauto::TypeDesc* applicationClassType();

class CTqApplication : public tqauto::ObjectRoot<CTqApplication, tqauto::NoLock>,
                       public tqauto::DispatchImpl<ITqApplication>,
                       public tqauto::SupportErrorInfoImpl<ITqApplication>,
                       public tqauto::ProvideClassInfo2Impl<&applicationClassType> {
 public:
  using Interfaces = tqauto::InterfaceList<ITqApplication, ISupportErrorInfo, IProvideClassInfo>;

  CTqApplication();
  ~CTqApplication();

  // ITqApplication. StartUp, ParserType put and the Create methods answer without an error object.
  HRESULT StartUp(BSTR iniFileName) override;
  HRESULT CleanUp() override;
  HRESULT get_ParserType(ULONG* pVal) override;
  HRESULT put_ParserType(ULONG newVal) override;
  HRESULT CreateTqConnection(ITqConnection** newObj) override;
  HRESULT CreateTqBLMessage(ITqBLMessage** newObj) override;
  HRESULT CreateTqBLMessageFactory(ITqBLMessageFactory** newObj) override;
  HRESULT CreateTqDataBuffer(ITqDataBuffer** newObj) override;
  HRESULT CreateTqDataStream(ITqDataStream** newObj) override;
  HRESULT CreateTqTableSet(ITqTableSet** newObj) override;

  // From a gate object's FinalConstruct: takes one reference on the singleton (making it when
  // there is none) and starts it with "TqClientGate.ini" when it is not started. S_OK, or the
  // HRESULT of the failed creation or start. *referenced tells whether the caller holds a
  // reference, also after a failed start: its destruction gives it back through SinkRelease.
  static HRESULT StartUp(const char* className, bool* referenced);
  // From a gate object's FinalRelease: gives back the reference StartUp took.
  static void SinkRelease(const char* className);

  // What business messages read of the singleton: its parser kind (2 when there is none).
  static ULONG singletonParserType();
  // Whether Connect switches TCP no-delay on ("tcp_nodelay" of section "TqClientGate" is 1).
  static bool tcpNoDelay();
  // The singleton, or null (tests).
  static CTqApplication* singleton();

  bool started() const { return started_ != 0; }

 private:
  // Runs the start-up under the application lock; 0 or the first failing library's code.
  HRESULT startLocked(const char* iniPath);

  int32_t started_ = 0;  // guarded by the application lock
  ULONG parserType_ = 2;  // guarded by the application lock
  // The library's "BinaryModule" registration while this object has the libraries started. The
  // object owns it, not a static of the library: a client may release its last reference from
  // its own static destructors, after the library's have run at process exit.
  std::unique_ptr<tq::BinaryModuleRegistration> versionRegistration_;  // guarded by the application lock
};

}  // namespace tqcg
