/*
 * Pins down the gate's type library from the outside, using only typeLibrary, findType and
 * typeLibraryText. The first test fixes the 29 names and their order. The second checks what
 * differs between the free-threaded and apartment builds (coclass help strings, class ids and the
 * library title) and what does not (interface ids, creatability, a few exact help strings,
 * CTqConnection's event source). The third walks every member table to confirm vtable slots and
 * dispid order against a hand-counted total.
 */
#include "clientgate/gate_types.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "clientgate/gate_build.h"

namespace {

// A mismatch reports the failing index through the streamed i. Any reordering of the library
// changes positions that typeLibraryText lists in sequence.
TEST(GateTypeLibrary, TwentyNineDescriptionsInOrder) {
  // Transcribed from the library's listing.
  const char* const expected[] = {
      "CTqConnection",   "ITqConnection",       "ITqMessageReceiver",   "ITqConnectionEvent", "TConnectionStatus",
      "ITqAsyncMessageEvents", "ITqBLMessage",  "ITqAsyncSendEvent2",   "CTqBLMessage",       "CTqBLMessageFactory",
      "ITqBLMessageFactory", "CTqTableSet",     "ITqTableSet",          "CTqRecord",          "ITqRecord",
      "CTqDataStream",   "ITqDataStream",       "TRequestType",         "TDataStreamState",   "ITqDataStreamEvents",
      "ITqDataStreamEvents2", "CTqDataBuffer",  "ITqDataBuffer",        "ITqTableRecords",    "CTqApplication",
      "ITqApplication",  "CTqTableEnum",        "CTqRecordEnum",        "__Impl_ITqDataStreamEvents",
  };
  size_t count = 0;
  const tqauto::TypeDesc* const* types = tqcg::typeLibrary(&count);
  // This is an ASSERT, not an EXPECT, so a wrong count stops the test before the loop indexes past
  // the 29 expected names.
  ASSERT_EQ(count, 29u);
  for (size_t i = 0; i < count; ++i) EXPECT_STREQ(types[i]->name, expected[i]) << i;
}

TEST(GateTypeLibrary, PerBuildNamesAndHelpStrings) {
  // TQCG_FREE_THREADED comes from gate_build.h and selects which build's strings are expected.
  // Interface help strings are listed without a ternary because they are the same in both builds.
  const bool mta = TQCG_FREE_THREADED;
  struct Case {
    const char* type;
    const char* help;
  };
  const Case cases[] = {
      {"CTqConnection", mta ? "TqConnectionMTA Class" : "TqConnection Class"},
      {"CTqApplication", mta ? "TqApplicationMTA Class" : "TqApplication Class"},
      {"CTqRecordEnum", mta ? "TqRecordEnumMTA Class" : "TqRecordEnum Class"},
      {"ITqConnection", "ITqConnection Interface"},
      {"ITqMessageReceiver", "ITqMessageReceiver Dispinterface"},
      {"ITqAsyncMessageEvents", "ITqAsyncMessageEvents Dispinterface"},
      {"ITqTableRecords", "ITqTable Interface"},
  };
  for (const Case& c : cases) {
    const tqauto::TypeDesc* t = tqcg::findType(c.type);
    ASSERT_NE(t, nullptr) << c.type;
    EXPECT_STREQ(t->help, c.help);
  }
  // Class ids are the one guid that depends on the build. The CLSID is taken from the
  // TqClientGateMTA or TqClientGate namespace to match.
  const GUID& connection = mta ? TqClientGateMTA::CLSID_CTqConnection : TqClientGate::CLSID_CTqConnection;
  EXPECT_EQ(*tqcg::findType("CTqConnection")->guid, connection);
  // Interface ids are the same in both builds (declared once in the header).
  EXPECT_EQ(*tqcg::findType("ITqConnection")->guid, ITqConnection::iid);

  // Only these four types must lack TYPEFLAG_FCANCREATE, which keeps clients from creating
  // records, enumerators or the event implementation directly. The seven coclasses listed next
  // must keep it.
  for (const char* name : {"CTqRecord", "CTqRecordEnum", "CTqTableEnum", "__Impl_ITqDataStreamEvents"})
    EXPECT_FALSE(tqcg::findType(name)->flags & TYPEFLAG_FCANCREATE) << name;
  for (const char* name : {"CTqConnection", "CTqBLMessage", "CTqBLMessageFactory", "CTqTableSet", "CTqDataStream",
                           "CTqDataBuffer", "CTqApplication"})
    EXPECT_TRUE(tqcg::findType(name)->flags & TYPEFLAG_FCANCREATE) << name;

  const tqauto::TypeDesc* msg = tqcg::findType("ITqBLMessage");
  // These two help strings do not match their member names, and they are compared verbatim so they
  // are kept exactly as the library lists them.
  EXPECT_STREQ(msg->members[msg->memberCount - 1].help, "property FieldAsULONGLONG");
  EXPECT_STREQ(tqcg::findType("ITqAsyncSendEvent2")->members[0].help, "method AsyncSendReply");
  const tqauto::TypeDesc* conn = tqcg::findType("CTqConnection");
  // This is asserted first so that impls[1] is known to exist before its type and flags are read.
  ASSERT_EQ(conn->implCount, 2u);
  EXPECT_EQ(conn->impls[1].type, tqcg::findType("ITqConnectionEvent"));
  EXPECT_EQ(conn->impls[1].flags, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE);

  const std::string text = tqcg::typeLibraryText();
  EXPECT_NE(text.find(mta ? "\"TqClientGateMTA 1.0 Type Library\"" : "\"TqClientGate 1.0 Type Library\""),
            std::string::npos);
  // Dispid 20 belongs only to ITqConnection's GetObjID; the other GetObjID rows are 13, 10 and 8.
  // This checks that the connection's row renders with [out, retval] and the quoted help string.
  EXPECT_NE(text.find("20 method GetObjID([out, retval] uint64* pID) \"method GetObjID\""), std::string::npos) << text;
  EXPECT_NE(text.find("[default, source] ITqConnectionEvent"), std::string::npos);
}

TEST(GateTypeLibrary, MemberTablesFollowTheSlots) {
  // IUnknown (3) and IDispatch (4) slots, then the members in dispid order, a get before its put.
  size_t count = 0;
  const tqauto::TypeDesc* const* types = tqcg::typeLibrary(&count);
  size_t checked = 0;
  for (size_t i = 0; i < count; ++i) {
    const tqauto::TypeDesc* t = types[i];
    // last starts at 0 for each type, and every ordinary dispid in these tables is 1 or more. A
    // get and put pair with equal dispids passes because the check is GE rather than GT.
    DISPID last = 0;
    for (size_t m = 0; m < t->memberCount; ++m) {
      // slot() must count from 7 with no gaps. Reordering a member table therefore breaks this
      // check even if the dispids stay ascending.
      EXPECT_EQ(t->members[m].slot(), 7 + m) << t->name << "." << t->members[m].name;
      // _NewEnum (DISPID_NEWENUM) comes last in the table set's slots.
      if (t->members[m].dispid != DISPID_NEWENUM) {
        EXPECT_GE(t->members[m].dispid, last) << t->name;
      }
      // The NEWENUM row sets last to -4, so it must not be followed by ordinary rows that the
      // check should catch. The total below adds up to 121, so every type without a member table
      // must report zero members.
      last = t->members[m].dispid;
      ++checked;
    }
  }
  // ... and the table set (16), record (11), datastream (21) and its events (9), the data
  // buffer (8) and the table records (1).
  EXPECT_EQ(checked, 10u + 25u + 1u + 2u + 12u + 1u + 1u + 3u + 16u + 11u + 21u + 9u + 8u + 1u);
}

}  // namespace
