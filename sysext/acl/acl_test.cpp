/*
 * Tests for the ACL admin object, its block, the compiled ACL and its block, and enumeration and
 * references. The admin object builds roles and users, grants, denies and revokes rights, and
 * compiles them into a TqACL through TqACLCreateFromAdm. Admin blocks are checked for byte layout,
 * round trips and refusal of malformed input. Compiled blocks are checked byte by byte, are
 * unpacked with liblzo2 directly, and are damaged, truncated or oversized to test the reader's
 * bounds. The composed and parsed helpers run a composer or parser callback over a byte vector.
 */
#include <algorithm>
#include <lzo/lzo1x.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TqSysExt.h"
#include "sysext/testing/acl.h"

namespace {

using acltest::composed;
using acltest::Content;
using acltest::contentOf;
using acltest::parsed;

// Each test gets a fresh admin object, which TearDown frees.
class AclAdm : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(TqACLAdmCreate(&adm_), 0u); }
  void TearDown() override { TqACLAdmFree(adm_); }
  // Compiles a new ACL on every call, so the answer reflects the admin's current state. It starts
  // at -1 so that a check which never writes the result shows up.
  int32_t holds(const char* user, const char* right) {
    TqACL* acl = nullptr;
    EXPECT_EQ(TqACLCreateFromAdm(adm_, &acl), 0u);
    int32_t result = -1;
    EXPECT_EQ(TqACLCheckRight(acl, user, right, &result), 0u);
    TqACLFree(acl);
    return result;
  }
  std::vector<uint8_t> adminBlock() {
    return composed([&](ITqSysComposer* c) { return TqACLAdmSaveToBlock(adm_, c); });
  }
  TqACLAdm* adm_ = nullptr;
};

TEST_F(AclAdm, GrantDenyRevokeKeepOneEntryPerRight) {
  ASSERT_EQ(TqACLAdmAddRole(adm_, "r"), 0u);
  ASSERT_EQ(TqACLAdmAddUser(adm_, "u"), 0u);
  ASSERT_EQ(TqACLAdmUserAddRole(adm_, "u", "r"), 0u);
  ASSERT_EQ(TqACLAdmRoleGrantRight(adm_, "r", "open"), 0u);
  EXPECT_EQ(holds("u", "open"), 1);
  // Denying a right the role already grants replaces the grant, since a single entry per right is
  // kept.
  ASSERT_EQ(TqACLAdmRoleDenyRight(adm_, "r", "open"), 0u);
  EXPECT_EQ(holds("u", "open"), 0);
  // One right in the block, held by the role with flag deny.
  auto block = adminBlock();
  const std::vector<uint8_t> want = {1, 0, 0, 0, 5, 0, 0, 0, 'o', 'p', 'e', 'n', 0,  // rights
                                     1, 0, 0, 0, 2, 0, 0, 0, 'r', 0,                 // roles
                                     1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // body
                                     1, 0, 0, 0, 2, 0, 0, 0, 'u', 0,                 // user u
                                     0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(block, want);

  ASSERT_EQ(TqACLAdmRoleRevokeRight(adm_, "r", "open"), 0u);
  // Byte 0 is the low byte of the rights count. Revoking the only holder removes the right from
  // the map.
  EXPECT_EQ(adminBlock()[0], 0);  // the right, held by nobody now, is gone
  EXPECT_EQ(TqACLAdmRoleRevokeRight(adm_, "r", "open"), TQERR_ACL_UNKNOWN_RIGHT);
  // A right in the map that the role does not hold: 0xF003 and nothing changes.
  ASSERT_EQ(TqACLAdmUserGrantRight(adm_, "u", "read"), 0u);
  auto before = adminBlock();
  EXPECT_EQ(TqACLAdmRoleRevokeRight(adm_, "r", "read"), TQERR_ACL_UNKNOWN_RIGHT);
  EXPECT_EQ(adminBlock(), before);
  // Revoking a right somebody else still holds keeps it in the map.
  ASSERT_EQ(TqACLAdmRoleGrantRight(adm_, "r", "read"), 0u);
  ASSERT_EQ(TqACLAdmUserRevokeRight(adm_, "u", "read"), 0u);
  // Role r still holds read after the user's revoke, so the count stays at 1.
  EXPECT_EQ(adminBlock()[0], 1);
}

TEST_F(AclAdm, NamesAndErrors) {
  ASSERT_EQ(TqACLAdmAddUser(adm_, "u"), 0u);
  ASSERT_EQ(TqACLAdmUserGrantRight(adm_, "u", "open"), 0u);
  EXPECT_EQ(TqACLAdmAddUser(adm_, "u"), TQERR_ACL_USER_ALREADY_EXISTS);
  // A repeated AddUser fails without resetting the existing user.
  EXPECT_EQ(holds("u", "open"), 1);  // the first user and its rights stay
  ASSERT_EQ(TqACLAdmAddRole(adm_, "r"), 0u);
  EXPECT_EQ(TqACLAdmAddRole(adm_, "r"), TQERR_ACL_ROLE_ALREADY_EXISTS);
  EXPECT_EQ(TqACLAdmRoleGrantRight(adm_, "x", "open"), TQERR_ACL_UNKNOWN_ROLE);
  EXPECT_EQ(TqACLAdmUserGrantRight(adm_, "x", "open"), TQERR_ACL_UNKNOWN_USER);
  EXPECT_EQ(TqACLAdmUserRevokeRight(adm_, "x", "open"), TQERR_ACL_UNKNOWN_USER);
  EXPECT_EQ(TqACLAdmUserRevokeRight(adm_, "u", "nope"), TQERR_ACL_UNKNOWN_RIGHT);
  EXPECT_EQ(TqACLAdmRoleAddRole(adm_, "r", "x"), TQERR_ACL_UNKNOWN_ROLE);
  EXPECT_EQ(TqACLAdmUserAddRole(adm_, "x", "r"), TQERR_ACL_UNKNOWN_USER);
  EXPECT_EQ(TqACLAdmUserAddRole(adm_, "u", "x"), TQERR_ACL_UNKNOWN_ROLE);
  EXPECT_EQ(TqACLAdmUserAddRole(adm_, "u", "r"), 0u);
  EXPECT_EQ(TqACLAdmUserAddRole(adm_, "u", "r"), 0u);  // again: no error
  EXPECT_EQ(holds("U", "open"), 0);                     // names are case-sensitive
  // Null arguments are refused.
  EXPECT_EQ(TqACLAdmAddRole(adm_, nullptr), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqACLAdmUserGrantRight(adm_, "u", nullptr), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqACLAdmRoleGrantRight(nullptr, "r", "x"), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqACLAdmCreate(nullptr), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(TqACLAdmFree(nullptr), 0u);
  // The eight exports that do nothing.
  for (auto f : {TqACLAdmAddRoleCopy, TqACLAdmAddUserCopy, TqACLAdmDelRole, TqACLAdmDelUser,
                 TqACLAdmRoleDelRole, TqACLAdmRoleRename, TqACLAdmUserDelRole, TqACLAdmUserRename}) {
    // Each of these exports takes only the admin pointer.
    EXPECT_EQ(f(adm_), TQERR_COMMON_NOT_IMPLEMENTED);
    EXPECT_EQ(f(nullptr), TQERR_COMMON_WRONG_ARGUMENTS);
  }
}

// Cycles are accepted, the compilation ends, and freeing the admin object leaves nothing
// behind (ASan's leak check runs at exit).
TEST_F(AclAdm, RoleCyclesTerminateAndFree) {
  // The roles form a self loop a→a, a mutual pair a↔b and a chain b→c. User u, through b, reaches
  // a's ra and c's rc, and compilation must still end.
  for (const char* r : {"a", "b", "c"}) ASSERT_EQ(TqACLAdmAddRole(adm_, r), 0u);
  ASSERT_EQ(TqACLAdmRoleAddRole(adm_, "a", "a"), 0u);
  ASSERT_EQ(TqACLAdmRoleAddRole(adm_, "a", "b"), 0u);
  ASSERT_EQ(TqACLAdmRoleAddRole(adm_, "b", "a"), 0u);
  ASSERT_EQ(TqACLAdmRoleAddRole(adm_, "b", "c"), 0u);
  ASSERT_EQ(TqACLAdmRoleGrantRight(adm_, "a", "ra"), 0u);
  ASSERT_EQ(TqACLAdmRoleGrantRight(adm_, "c", "rc"), 0u);
  ASSERT_EQ(TqACLAdmAddUser(adm_, "u"), 0u);
  ASSERT_EQ(TqACLAdmUserAddRole(adm_, "u", "b"), 0u);
  TqACL* acl = nullptr;
  ASSERT_EQ(TqACLCreateFromAdm(adm_, &acl), 0u);
  EXPECT_EQ(contentOf(acl), (Content{{"u", {"ra", "rc"}}}));
  TqACLFree(acl);
}

// Every user gets the grant role, the deny role, its own entry or a mix. A deny from any source,
// in either order, makes the check answer 0.
TEST_F(AclAdm, DenyWinsWhateverItsSource) {
  for (const char* r : {"grant", "deny"}) ASSERT_EQ(TqACLAdmAddRole(adm_, r), 0u);
  ASSERT_EQ(TqACLAdmRoleGrantRight(adm_, "grant", "x"), 0u);
  ASSERT_EQ(TqACLAdmRoleDenyRight(adm_, "deny", "x"), 0u);
  struct Case {
    const char* user;
    const char* own;  // "+" own grant, "-" own deny, "" none
    std::vector<const char*> roles;
    int32_t holds;
  } cases[] = {
      {"ownGrantRoleDeny", "+", {"deny"}, 0},
      {"ownDenyRoleGrant", "-", {"grant"}, 0},
      {"grantThenDeny", "", {"grant", "deny"}, 0},
      {"denyThenGrant", "", {"deny", "grant"}, 0},
      {"roleGrant", "", {"grant"}, 1},
      {"ownGrant", "+", {}, 1},
      {"nothing", "", {}, 0},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(TqACLAdmAddUser(adm_, c.user), 0u);
    if (*c.own == '+') {
      ASSERT_EQ(TqACLAdmUserGrantRight(adm_, c.user, "x"), 0u);
    }
    if (*c.own == '-') {
      ASSERT_EQ(TqACLAdmUserDenyRight(adm_, c.user, "x"), 0u);
    }
    for (const char* r : c.roles) ASSERT_EQ(TqACLAdmUserAddRole(adm_, c.user, r), 0u);
  }
  TqACL* acl = nullptr;
  ASSERT_EQ(TqACLCreateFromAdm(adm_, &acl), 0u);
  for (const Case& c : cases) {
    int32_t result = -1;
    ASSERT_EQ(TqACLCheckRight(acl, c.user, "x", &result), 0u);
    EXPECT_EQ(result, c.holds) << c.user;
  }
  // Users without rights make no enumeration call.
  Content all = contentOf(acl);
  // Only users left with at least one right appear; denied and empty users produce no enumeration
  // call.
  EXPECT_EQ(all, (Content{{"ownGrant", {"x"}}, {"roleGrant", {"x"}}}));
  int32_t result = -1;
  // An unknown user is not an error and simply holds nothing. A null result pointer is refused.
  EXPECT_EQ(TqACLCheckRight(acl, "absent", "x", &result), 0u);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(TqACLCheckRight(acl, "absent", "x", nullptr), TQERR_COMMON_WRONG_ARGUMENTS);
  TqACLFree(acl);
}

TEST_F(AclAdm, AdminBlockRoundTrips) {
  // An admin object with no rights, roles or users saves as sixteen zero bytes.
  EXPECT_EQ(adminBlock(), std::vector<uint8_t>(16, 0));
  ASSERT_EQ(TqACLAdmAddRole(adm_, "r1"), 0u);
  ASSERT_EQ(TqACLAdmAddRole(adm_, "r2"), 0u);
  ASSERT_EQ(TqACLAdmRoleAddRole(adm_, "r1", "r2"), 0u);
  ASSERT_EQ(TqACLAdmRoleAddRole(adm_, "r2", "r1"), 0u);
  ASSERT_EQ(TqACLAdmRoleGrantRight(adm_, "r2", "a"), 0u);
  ASSERT_EQ(TqACLAdmRoleDenyRight(adm_, "r1", "b"), 0u);
  ASSERT_EQ(TqACLAdmAddUser(adm_, "u"), 0u);
  ASSERT_EQ(TqACLAdmUserGrantRight(adm_, "u", "b"), 0u);
  ASSERT_EQ(TqACLAdmUserGrantRight(adm_, "u", "unheld"), 0u);
  ASSERT_EQ(TqACLAdmUserRevokeRight(adm_, "u", "unheld"), 0u);  // gone again
  // u's own grant of b loses to r1's deny, and r2's grant of a reaches u through r1→r2, so u
  // compiles to just {a}. The right "unheld" was granted and revoked again, so it leaves no trace.
  ASSERT_EQ(TqACLAdmUserAddRole(adm_, "u", "r1"), 0u);
  auto first = adminBlock();

  TqACLAdm* back = nullptr;
  ASSERT_EQ(parsed(first, [&](ITqSysParser* p) { return TqACLAdmCreateFromBlock(&back, p); }), 0u);
  auto second = composed([&](ITqSysComposer* c) { return TqACLAdmSaveToBlock(back, c); });
  EXPECT_EQ(second.size(), first.size());  // same bytes but for the order inside bodies
  TqACL* a = nullptr;
  TqACL* b = nullptr;
  ASSERT_EQ(TqACLCreateFromAdm(adm_, &a), 0u);
  ASSERT_EQ(TqACLCreateFromAdm(back, &b), 0u);
  EXPECT_EQ(contentOf(a), contentOf(b));
  EXPECT_EQ(contentOf(a), (Content{{"u", {"a"}}}));
  TqACLFree(a);
  TqACLFree(b);
  TqACLAdmFree(back);
}

TEST(AclAdmBlock, ReadRefusesBadBlocks) {
  using B = std::vector<uint8_t>;
  // Only the low byte of the length word is filled, which holds names of up to 254 characters.
  auto name = [](const std::string& n) {
    // The length word (the name and its NUL), the name, the NUL.
    B b(4 + n.size() + 1, 0);
    b[0] = static_cast<uint8_t>(n.size() + 1);
    std::copy(n.begin(), n.end(), b.begin() + 4);
    return b;
  };
  auto cat = [](std::initializer_list<B> parts) {
    B out;
    for (const B& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  B zero{0, 0, 0, 0}, one{1, 0, 0, 0}, two{2, 0, 0, 0};
  struct Case {
    const char* what;
    B block;
    TqErr code;
  } cases[] = {
      {"right index R", cat({one, name("x"), zero, zero, one, name("u"), one, one, {1}, zero}),
       TQERR_ACL_BAD_BLOCK},
      {"repeated right", cat({two, name("x"), name("x"), zero, zero, zero}), TQERR_ACL_BAD_BLOCK},
      {"more bodies than roles", cat({zero, one, name("r"), two}), TQERR_ACL_BAD_BLOCK},
      {"right twice in a body",
       cat({one, name("x"), one, name("r"), one, two, zero, {1}, zero, {0}, zero, zero}),
       TQERR_ACL_BAD_BLOCK},
      {"role index O", cat({zero, one, name("r"), one, zero, one, one}), TQERR_ACL_BAD_BLOCK},
      {"129 characters", cat({one, name(std::string(129, 'n')), zero, zero, zero}),
       TQERR_MSG_BAD_PARSE_BLOCK},
      {"cut short", cat({one, name("x"), zero}), TQERR_MSG_BAD_PARSE_BLOCK},
  };
  for (const Case& c : cases) {
    // A sentinel that every failing read must leave as it is.
    TqACLAdm* out = reinterpret_cast<TqACLAdm*>(1);
    EXPECT_EQ(parsed(c.block, [&](ITqSysParser* p) { return TqACLAdmCreateFromBlock(&out, p); }),
              c.code)
        << c.what;
    EXPECT_EQ(out, reinterpret_cast<TqACLAdm*>(1)) << c.what;
  }
  // Two roles and a role-body count of 0: two empty roles.
  B block = cat({zero, two, name("a"), name("b"), zero, zero});
  TqACLAdm* out = nullptr;
  ASSERT_EQ(parsed(block, [&](ITqSysParser* p) { return TqACLAdmCreateFromBlock(&out, p); }), 0u);
  auto again = composed([&](ITqSysComposer* c) { return TqACLAdmSaveToBlock(out, c); });
  // The re-saved block writes a role-body count of two, with an empty entry for each role.
  EXPECT_EQ(again, cat({zero, two, name("a"), name("b"), two, zero, zero, zero, zero, zero}));
  TqACLAdmFree(out);
}

// The compiled ACL's block, checked byte by byte and through liblzo2 directly.
class AclBlock : public ::testing::Test {
 protected:
  // Saves a compiled ACL to bytes and reads it back through the block functions.
  static std::vector<uint8_t> saved(TqACL* acl) {
    return composed([&](ITqSysComposer* c) { return TqACLSaveToBlock(acl, c); });
  }
  static TqErr read(const std::vector<uint8_t>& block, TqACL** out) {
    return parsed(block, [&](ITqSysParser* p) { return TqACLCreateFromBlock(out, p); });
  }
};

TEST_F(AclBlock, EmptyAclStoresItsBodyRaw) {
  TqACL* acl = nullptr;
  ASSERT_EQ(TqACLCreate(&acl), 0u);
  // The body is only the zero user count (4 bytes). Compressing it does not make it smaller, so it
  // is stored raw with body size, packed size and length word all set to 4. That gives 28 header
  // bytes plus 4, which is 32.
  const std::vector<uint8_t> want = {0x01, 0, 0, 0, 0x04, 0, 0, 0, 0x3a, 0x2d, 0x2f, 0x00,
                                     0x01, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0,
                                     0, 0, 0, 0};
  auto block = saved(acl);
  EXPECT_EQ(block, want);
  TqACL* back = nullptr;
  ASSERT_EQ(read(block, &back), 0u);
  EXPECT_TRUE(contentOf(back).empty());
  TqACLFree(back);
  TqACLFree(acl);
}

// Builds users node0 to node(users-1), each granted open, open_stream1 and open_stream2, and
// compiles them. The admin object is freed once compiled; return codes are ignored.
TqACL* bigAcl(int users) {
  TqACLAdm* adm = nullptr;
  TqACLAdmCreate(&adm);
  for (int u = 0; u < users; ++u) {
    std::string user = "node" + std::to_string(u);
    TqACLAdmAddUser(adm, user.c_str());
    for (const char* r : {"open", "open_stream1", "open_stream2"})
      TqACLAdmUserGrantRight(adm, user.c_str(), r);
  }
  TqACL* acl = nullptr;
  TqACLCreateFromAdm(adm, &acl);
  TqACLAdmFree(adm);
  return acl;
}

TEST_F(AclBlock, LargeAclCompressesToWhatLzoDecompresses) {
  TqACL* acl = bigAcl(200);
  auto block = saved(acl);
  auto u32 = [&](size_t at) {
    // Reads a little-endian u32 at a byte offset in the block.
    return uint32_t(block[at]) | block[at + 1] << 8 | block[at + 2] << 16 | uint32_t(block[at + 3]) << 24;
  };
  uint32_t bodySize = u32(16), packedSize = u32(20);
  ASSERT_EQ(u32(24), packedSize);
  ASSERT_LT(packedSize, bodySize);
  // The 28 header bytes, then exactly the packed bytes.
  ASSERT_EQ(block.size(), 28 + packedSize);
  ASSERT_EQ(lzo_init(), LZO_E_OK);
  std::vector<uint8_t> body(bodySize);
  lzo_uint outLen = bodySize;
  // Unpacking with liblzo2 itself, not through the module's codec, shows the bytes are plain
  // LZO1X.
  ASSERT_EQ(lzo1x_decompress_safe(block.data() + 28, packedSize, body.data(), &outLen, nullptr), LZO_E_OK);
  ASSERT_EQ(outLen, bodySize);
  // The body: user count, then the first user "node0" with its three rights.
  EXPECT_EQ(body[0], 200);
  // The length word 6 ("node0" and its NUL), the name, the right count 3, then the length word 5
  // and "open" with its NUL: 4+6+4+4+5 = 23 bytes.
  const std::string first("\x06\0\0\0node0\0\x03\0\0\0\x05\0\0\0open\0", 23);
  EXPECT_EQ(std::string(body.begin() + 4, body.begin() + 4 + first.size()), first);

  TqACL* back = nullptr;
  ASSERT_EQ(read(block, &back), 0u);
  EXPECT_EQ(contentOf(back), contentOf(acl));
  TqACL* copy = nullptr;
  ASSERT_EQ(TqACLCopyACL(&copy, acl), 0u);
  EXPECT_EQ(contentOf(copy), contentOf(acl));
  TqACLFree(copy);
  TqACLFree(back);

  // Packing 0: the body follows the packing word directly.
  std::vector<uint8_t> raw(16 + body.size(), 0);
  std::copy(block.begin(), block.begin() + 12, raw.begin());
  std::copy(body.begin(), body.end(), raw.begin() + 16);
  ASSERT_EQ(read(raw, &back), 0u);
  EXPECT_EQ(contentOf(back), contentOf(acl));
  TqACLFree(back);

  // Damaged packed bytes or lengths are refused (and ASan sees nothing written out of place).
  struct Damage {
    size_t at;
    uint8_t value;
    TqErr code;
  } damages[] = {
      {0, 2, TQERR_ACL_VERSION_MISMATCH},
      {9, '+', TQERR_ACL_BAD_SIGNATURE},
      {16, 0xFF, TQERR_ACL_LZO_COMPRESS},    // body size larger than the data gives
      {16, 0x01, TQERR_ACL_LZO_COMPRESS},    // smaller
      {26, 0x10, TQERR_MSG_BAD_PARSE_BLOCK},  // stored length larger than the packed size
      {22, 0x10, TQERR_MSG_BAD_PARSE_BLOCK},  // packed size beyond the data left
  };
  for (const Damage& d : damages) {
    auto bad = block;
    bad[d.at] = d.value;
    // On failure out must stay untouched; a read that succeeds is freed.
    TqACL* out = reinterpret_cast<TqACL*>(1);
    TqErr rc = read(bad, &out);
    EXPECT_EQ(rc, d.code) << d.at;
    EXPECT_EQ(out, reinterpret_cast<TqACL*>(1));
    if (rc == 0) TqACLFree(out);
  }
  // Garbage in the packed bytes: refused or read, never written out of place (ASan).
  for (uint8_t fill : {0x00, 0x11, 0xFF}) {
    auto bad = block;
    std::fill(bad.begin() + 28, bad.end(), fill);
    TqACL* out = nullptr;
    if (read(bad, &out) == 0) TqACLFree(out);
  }
  // Cut anywhere: 0x1004.
  for (size_t n = 1; n < block.size(); n += 7) {
    std::vector<uint8_t> cut(block.begin(), block.begin() + n);
    TqACL* out = nullptr;
    EXPECT_EQ(read(cut, &out), TQERR_MSG_BAD_PARSE_BLOCK) << n;
  }
  TqACLFree(acl);
}

// A body size is refused before memory is taken for it: beyond the bound, or claimed from no
// packed bytes (the 51-byte block below once made the reader zero-fill 4 GiB).
TEST_F(AclBlock, BodySizeIsBoundedBeforeAllocation) {
  auto u32 = [](uint32_t v) {
    return std::vector<uint8_t>{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  };
  // Builds the 28-byte header with version, signature and packing 1, followed by the given packed
  // bytes. The packed size is written twice, so the length-word check passes.
  auto head = [&](uint32_t bodySize, uint32_t packedSize, const std::vector<uint8_t>& packed) {
    std::vector<uint8_t> b = {0x01, 0, 0, 0, 0x04, 0, 0, 0, 0x3a, 0x2d, 0x2f, 0x00, 0x01, 0, 0, 0};
    for (auto part : {u32(bodySize), u32(packedSize), u32(packedSize)}) b.insert(b.end(), part.begin(), part.end());
    b.insert(b.end(), packed.begin(), packed.end());
    return b;
  };
  // A well-formed packed body (an ACL without users) under a claimed size one byte above
  // 64 MiB: refused by the bound, not by the unpacking that would follow it.
  TqACL* empty = nullptr;
  ASSERT_EQ(TqACLCreate(&empty), 0u);
  std::vector<uint8_t> block = saved(empty);
  TqACLFree(empty);
  const std::vector<uint8_t> packed(block.begin() + 28, block.end());
  TqACL* out = reinterpret_cast<TqACL*>(1);
  // 64 MiB plus one is just over kMaxBodySize, so the bound refuses the block before anything is
  // unpacked.
  EXPECT_EQ(read(head((64u << 20) + 1, static_cast<uint32_t>(packed.size()), packed), &out),
            TQERR_ACL_BAD_BLOCK);

  const std::vector<uint8_t> found = {
      0x01, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x3a, 0x2d, 0x2f, 0x00, 0x01, 0x00, 0x00,
      0x00, 0xf8, 0xf8, 0xf8, 0xf8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xf8, 0xf8,
      0xf8, 0xf8, 0xf8, 0xf8, 0xf8, 0xf8, 0xfb, 0xf8, 0xf8, 0xf8, 0xf8, 0xf8, 0xf8, 0xf8, 0xf8,
      0x04, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(read(found, &out), TQERR_ACL_BAD_BLOCK);
  // A body of 100 bytes claimed from zero packed bytes is refused before any memory is taken for
  // it.
  EXPECT_EQ(read(head(100, 0, {}), &out), TQERR_ACL_BAD_BLOCK);
  // None of the three refused reads wrote out.
  EXPECT_EQ(out, reinterpret_cast<TqACL*>(1));
}

TEST_F(AclBlock, LongNamesAreWrittenButNotRead) {
  TqACLAdm* adm = nullptr;
  TqACLAdmCreate(&adm);
  std::string user(129, 'u');
  TqACLAdmAddUser(adm, user.c_str());
  TqACLAdmUserGrantRight(adm, user.c_str(), "r");
  TqACL* acl = nullptr;
  ASSERT_EQ(TqACLCreateFromAdm(adm, &acl), 0u);
  TqACLAdmFree(adm);
  TqACL* out = reinterpret_cast<TqACL*>(1);
  // The 129-character name was composed without complaint, but the copy fails with the parse-block
  // error and leaves out untouched.
  EXPECT_EQ(TqACLCopyACL(&out, acl), TQERR_MSG_BAD_PARSE_BLOCK);
  EXPECT_EQ(out, reinterpret_cast<TqACL*>(1));
  EXPECT_EQ(TqACLCopyACL(&out, nullptr), TQERR_COMMON_WRONG_ARGUMENTS);
  TqACLFree(acl);
}

TEST(AclEnum, BoundsAndStops) {
  TqACL* acl = bigAcl(3);  // node0 node1 node2, three rights each
  struct Seen {
    std::vector<std::string> calls;
    TqErr answer = 0;
  } seen;
  auto proc = [](const char* user, const char* right, void* ctx) -> TqErr {
    auto* s = static_cast<Seen*>(ctx);
    s->calls.push_back(std::string(user) + "/" + right);
    return s->answer;
  };
  // Both bounds are inclusive, so from node1 to node1 yields only node1's three rights.
  EXPECT_EQ(TqACLEnumRights(acl, "node1", "node1", proc, &seen), 0u);
  EXPECT_EQ(seen.calls, (std::vector<std::string>{"node1/open", "node1/open_stream1", "node1/open_stream2"}));
  seen.calls.clear();
  // A lower bound above the upper one matches no user.
  EXPECT_EQ(TqACLEnumRights(acl, "node2", "node0", proc, &seen), 0u);
  EXPECT_TRUE(seen.calls.empty());
  // In name order "node1a" falls after node1 and before node2, so only node2's three rights
  // remain.
  EXPECT_EQ(TqACLEnumRights(acl, "node1a", nullptr, proc, &seen), 0u);
  EXPECT_EQ(seen.calls.size(), 3u);
  seen.calls.clear();
  seen.answer = TQERR_COMMON_CANCEL_ENUM;
  // TQERR_COMMON_CANCEL_ENUM stops the walk after one call and is reported as success.
  EXPECT_EQ(TqACLEnumRights(acl, nullptr, nullptr, proc, &seen), 0u);
  EXPECT_EQ(seen.calls.size(), 1u);
  seen.answer = 77;
  // Any other nonzero answer also stops the walk and is passed back to the caller.
  EXPECT_EQ(TqACLEnumRights(acl, nullptr, nullptr, proc, &seen), 77u);
  EXPECT_EQ(TqACLEnumRights(acl, nullptr, nullptr, nullptr, &seen), TQERR_COMMON_WRONG_ARGUMENTS);

  TqACL* more = nullptr;
  // Returns the same pointer with one more reference, so two frees are needed.
  EXPECT_EQ(TqACLMakeNewPtr(acl, &more), 0u);
  EXPECT_EQ(more, acl);
  TqACLFree(more);
  TqACLFree(acl);  // the last reference
  EXPECT_EQ(TqACLFree(nullptr), 0u);
}

}  // namespace
