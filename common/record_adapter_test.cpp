/*
 * Tests for RecordAdapter and ReadOnlyRecordsetAdapter over the scheme built from kIni. Probe
 * implements only the by-index slots, over an in-memory record of table "row", and counts the
 * writes and clears that reach it. Each test gets a fresh Probe from the fixture, and the fixture
 * drops its creation reference at teardown. The tests check that by-name calls reach the by-index
 * slots, and that the struct image matches the compiler's packed Row. They also check that short
 * images, null fields and a missing scheme are refused, and that the schemeless Rows refuses every
 * write.
 */
#include "common/record_adapter.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/db_driver.h"
#include "testing/schemes.h"

namespace {

const char* const kIni = R"([dbscheme:S]
table=row
[table:S:row]
field=a,i1
field=b,i4
field=c,f
field=d,i2
field=e,i8
field=g,u1
)";

// The C structure of table "row": the image the struct slots read and write. Its fields align
// to at most 4 bytes, as the system's structures are packed.
#pragma pack(push, 4)
struct Row {
  int8_t a;
  int32_t b;
  double c;
  int16_t d;
  int64_t e;
  uint8_t g;
};
#pragma pack(pop)

// A record whose only own slots are the by-index ones, kept in an in-memory record; it counts
// the writes and clears that reach it.
class Probe final : public tq::RecordAdapter<TqDBRecord> {
 public:
  explicit Probe(TqDBTableScheme* scheme) : scheme_(scheme) {
    EXPECT_EQ(TqRecordCreateInMemory(&values_, scheme), 0u);
  }
  TqErr GetFieldsCount(size_t* count) override { return values_->GetFieldsCount(count); }
  // CopyToStruct and the fixture's field helper read through this slot, so the image round trip
  // ends in the in-memory record.
  TqErr GetFieldByIndex(uint32_t index, void* buffer, size_t* size, int* isNull) override {
    return values_->GetFieldByIndex(index, buffer, size, isNull);
  }
  // Counts every SetFieldByIndex call, including the ones CopyFromStruct makes one field at a
  // time.
  TqErr SetFieldByIndex(uint32_t index, const void* data, size_t size) override {
    ++writes;
    return values_->SetFieldByIndex(index, data, size);
  }
  TqErr SetFieldNullByIndex(uint32_t index) override {
    return values_->SetFieldNullByIndex(index);
  }
  TqErr Clear() override {
    ++clears;
    return values_->Clear();
  }
  TqErr IsFieldNullByIndex(uint32_t index, int* isNull) override {
    return values_->IsFieldNullByIndex(index, isNull);
  }

  // The record then has no scheme, for the refusals.
  bool hideScheme = false;
  int writes = 0;
  int clears = 0;

 protected:
  ~Probe() override { TqRecordFree(values_); }
  // With hideScheme set, FieldIndexByName, CopyToStruct and CopyFromStruct fail before reaching
  // any by-index slot.
  TqDBTableScheme* RecordScheme() override { return hideScheme ? nullptr : scheme_; }

 private:
  TqDBTableScheme* scheme_;
  TqDBRecord* values_ = nullptr;
};

class Rows : public tq::ReadOnlyRecordsetAdapter<TqDBRecordset> {
 public:
  TqErr GetFieldsCount(size_t* count) override { return 0; }
  TqErr GetFieldByIndex(uint32_t, void*, size_t*, int*) override { return TQERR_DB_EOF; }
  TqErr IsFieldNullByIndex(uint32_t, int*) override { return TQERR_DB_EOF; }
  TqErr FetchNext() override { return TQERR_DB_EOF; }

 protected:
  // No scheme, so GetScheme and CopyToStruct take their refusal paths.
  TqDBTableScheme* RecordScheme() override { return nullptr; }
};

class RecordAdapter : public schemetest::RecordFixture {
 protected:
  RecordAdapter() : RecordFixture(kIni) {}
  void SetUp() override {
    RecordFixture::SetUp();
    probe_ = new Probe(table("row"));
  }
  void TearDown() override {
    // The destructor is protected, so the creation reference is dropped through Release, which
    // deletes the Probe.
    probe_->Release();
    RecordFixture::TearDown();
  }
  template <class T>
  T field(uint32_t index) {
    T value{};
    size_t size = sizeof value;
    // Starts at -1 so the check below also proves that the slot wrote the flag.
    int isNull = -1;
    EXPECT_EQ(probe_->GetFieldByIndex(index, &value, &size, &isNull), 0u) << index;
    EXPECT_EQ(isNull, 0);
    return value;
  }

  Probe* probe_ = nullptr;
};

TEST_F(RecordAdapter, ByNameSlotsReachTheFieldsByIndex) {
  double c = 2.5;
  ASSERT_EQ(probe_->SetField("c", &c, sizeof c), 0u);
  EXPECT_EQ(field<double>(2), 2.5);
  double back = 0;
  size_t size = sizeof back;
  int isNull = -1;
  ASSERT_EQ(probe_->GetField("c", &back, &size, &isNull), 0u);
  EXPECT_EQ(back, 2.5);
  EXPECT_EQ(isNull, 0);
  ASSERT_EQ(probe_->SetFieldNull("d"), 0u);
  ASSERT_EQ(probe_->IsFieldNullByIndex(3, &isNull), 0u);
  EXPECT_EQ(isNull, 1);

  EXPECT_EQ(probe_->GetField("nope", &back, &size, &isNull), TQERR_DB_NO_SUCH_FIELD);
  // A null name goes to the scheme lookup and gives the same answer as an unknown name.
  EXPECT_EQ(probe_->SetField(nullptr, &c, sizeof c), TQERR_DB_NO_SUCH_FIELD);
  EXPECT_EQ(probe_->SetFieldNull("nope"), TQERR_DB_NO_SUCH_FIELD);
}

// The image is the table's C structure: what the compiler lays out for Row.
TEST_F(RecordAdapter, StructImageIsTheTablesCStructure) {
  Row in{};
  in.a = -7;
  in.b = 123456;
  in.c = -0.25;
  in.d = 3210;
  in.e = INT64_C(-9000000000);
  in.g = 250;
  ASSERT_EQ(probe_->CopyFromStruct(&in, sizeof in), 0u);
  // One write per scheme field, six in all, because the image was long enough for every field.
  EXPECT_EQ(probe_->writes, 6);
  EXPECT_EQ(field<int8_t>(0), -7);
  EXPECT_EQ(field<int32_t>(1), 123456);
  EXPECT_EQ(field<double>(2), -0.25);
  EXPECT_EQ(field<int16_t>(3), 3210);
  EXPECT_EQ(field<int64_t>(4), INT64_C(-9000000000));
  EXPECT_EQ(field<uint8_t>(5), 250);

  size_t size = 0;
  EXPECT_EQ(probe_->CopyToStruct(nullptr, &size), TQERR_COMMON_REAL_SIZE_RETURNED);
  // Under pack(4), g ends at byte 29, and 29 rounded up to an alignment of 4 gives 32. That is
  // sizeof(Row), and the adapter's image must work out the same size.
  EXPECT_EQ(size, sizeof(Row));
  Row out;
  // Filling with 0xA5 makes any byte that CopyToStruct did not write show up as a mismatch.
  std::memset(&out, 0xA5, sizeof out);
  size = sizeof out;
  ASSERT_EQ(probe_->CopyToStruct(&out, &size), 0u);
  EXPECT_EQ(size, sizeof(Row));
  EXPECT_EQ(out.a, in.a);
  EXPECT_EQ(out.b, in.b);
  EXPECT_EQ(out.c, in.c);
  EXPECT_EQ(out.d, in.d);
  EXPECT_EQ(static_cast<int64_t>(out.e), static_cast<int64_t>(in.e));  // by value: e is packed
  EXPECT_EQ(out.g, in.g);
}

TEST_F(RecordAdapter, ShortImagesNullFieldsAndNoSchemeAreRefused) {
  Row row{};
  // A size that ends inside field e: a to d are written, then the record is cleared.
  EXPECT_EQ(probe_->CopyFromStruct(&row, offsetof(Row, e) + 4), TQERR_COMMON_BUFFER_TOO_SMALL);
  // With Row's layout, e sits at 20 and ends at 28, past the size of 24. So only a to d reach
  // SetFieldByIndex before the clear.
  EXPECT_EQ(probe_->writes, 4);
  EXPECT_EQ(probe_->clears, 1);
  EXPECT_EQ(probe_->CopyFromStruct(nullptr, sizeof row), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(probe_->CopyFromStruct(&row, 0), TQERR_COMMON_WRONG_ARGUMENTS);

  ASSERT_EQ(probe_->CopyFromStruct(&row, sizeof row), 0u);
  size_t size = offsetof(Row, g);
  // The size is offsetof(Row, g), which is 28. Field g ends at 29, so the read stops there.
  EXPECT_EQ(probe_->CopyToStruct(&row, &size), TQERR_COMMON_BUFFER_TOO_SMALL);
  ASSERT_EQ(probe_->SetFieldNullByIndex(1), 0u);
  size = sizeof row;
  // Fields are read in order: a succeeds, then the null b stops the copy.
  EXPECT_EQ(probe_->CopyToStruct(&row, &size), TQERR_DB_FIELD_IS_NULL);
  EXPECT_EQ(probe_->CopyToStruct(&row, nullptr), TQERR_COMMON_WRONG_ARGUMENTS);

  TqDBTableScheme* scheme = nullptr;
  ASSERT_EQ(probe_->GetScheme(&scheme), 0u);
  // The new reference compares equal to the fixture's scheme pointer and is freed separately.
  EXPECT_EQ(scheme, table("row"));
  TqSchemeFreeTableScheme(scheme);
  EXPECT_EQ(probe_->GetScheme(nullptr), TQERR_COMMON_WRONG_ARGUMENTS);

  probe_->hideScheme = true;
  int isNull = 0;
  EXPECT_EQ(probe_->GetField("a", &row, &size, &isNull), TQERR_DB_CANT_BE_DONE_WITHOUT_SCHEME);
  EXPECT_EQ(probe_->SetField("a", &row, 1), TQERR_DB_CANT_BE_DONE_WITHOUT_SCHEME);
  EXPECT_EQ(probe_->SetFieldNull("a"), TQERR_DB_CANT_BE_DONE_WITHOUT_SCHEME);
  EXPECT_EQ(probe_->CopyToStruct(&row, &size), TQERR_DB_CANT_BE_DONE_WITHOUT_SCHEME);
  EXPECT_EQ(probe_->CopyFromStruct(&row, sizeof row), TQERR_DB_CANT_BE_DONE_WITHOUT_SCHEME);
  ASSERT_EQ(probe_->GetScheme(&scheme), 0u);
  // Without a scheme the base GetScheme still succeeds and hands out null. The read-only adapter
  // refuses that case instead.
  EXPECT_EQ(scheme, nullptr);
  EXPECT_EQ(probe_->GetBuffers(nullptr, nullptr), TQERR_DB_NO_NATIVE_BUFFER);
  EXPECT_EQ(probe_->Insert(), TQERR_DB_NOT_SUPPORTED_BY_DRIVER);
}

TEST(ReadOnlyRecordsetAdapter, EveryWriteIsRefused) {
  auto* rows = new Rows;
  char byte = 0;
  uint32_t fields[] = {0};
  for (TqErr answer :
       {rows->SetField("a", &byte, 1), rows->SetFieldByIndex(0, &byte, 1), rows->SetFieldNull("a"),
        rows->SetFieldNullByIndex(0), rows->CopyFromStruct(&byte, 1), rows->Insert(),
        rows->Update(), rows->Delete(), rows->PrepareForUpdate(), rows->PrepareForInsert(),
        rows->Clear(), rows->PrepareForUpdateEx(fields, 1)})
    EXPECT_EQ(answer, TQERR_DB_READONLY_RECORD);
  TqDBTableScheme* scheme = nullptr;
  EXPECT_EQ(rows->GetScheme(&scheme), TQERR_DB_CANT_BE_DONE_WITHOUT_SCHEME);
  size_t size = 1;
  // The read-only adapter checks size before the scheme, so a null size is reported ahead of the
  // missing scheme.
  EXPECT_EQ(rows->CopyToStruct(nullptr, nullptr), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(rows->CopyToStruct(&byte, &size), TQERR_DB_CANT_BE_DONE_WITHOUT_SCHEME);
  EXPECT_EQ(rows->Reserved1(), 0u);
  EXPECT_EQ(rows->Reserved2(), TQERR_DB_NOT_SUPPORTED_BY_DRIVER);
  // Drops the creation reference, which deletes Rows.
  rows->Release();
}

}  // namespace
