// Change sync between real installations on loopback: convergence of offline
// changes, deletions, conflicts by mtime, invoice-number clashes, attachment
// files, the guards a hub applies to a staff computer's push, keys, the
// pull filter, and passes that meet a busy lock or a hub that dies midway.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/clock.hpp"
#include "network/changes.hpp"
#include "network/sync.hpp"
#include "security/access.hpp"
#include "security/odoncrypto.hpp"
#include "sync_net.hpp"

using namespace odx;
using namespace odx::test;

namespace {

// The id is the local row number, which differs from one installation to the next; the uid is what
// names the same row on all sides. The table name is pasted into the SQL, so pass only a literal.
std::string uid_of(Site& s, const std::string& table, int64_t id) {
  return s.one("SELECT uid FROM " + table + " WHERE rowid=?", {id})["uid"];
}

// The default condition "1" matches all rows, deleted ones included. A set hides order and
// repeats, so a patient stored twice would not show here; tests that care about duplicates count
// rows as well.
std::set<std::string> names(Site& s, const std::string& where = "1") {
  std::set<std::string> out;
  for (const auto& r : s.q("SELECT name FROM patients WHERE " + where)) out.insert(r["name"].get<std::string>());
  return out;
}

// A tiny PNG-looking file: the signature the upload check wants, then bytes
// of every value so that any change on the way shows.
std::string png_bytes(int salt) {
  std::string b("\x89PNG\r\n\x1a\n", 8);
  // 7 shares no factor with 256, so any 256 steps in a row run through all byte values, and 3000
  // steps do so many times. The salt shifts the sequence: salt 1 starts 1, 8, 15 and salt 2 starts
  // 2, 9, 16, so the two files cannot be mistaken for each other.
  for (int i = 0; i < 3000; ++i) b.push_back(static_cast<char>((i * 7 + salt) & 0xff));
  return b;
}

// A registered clinic computer whose key belongs to a user, as the clinic
// network records it on the main computer.
void register_device(Site& hub, int64_t key_id, int64_t user_id) {
  // The table is made only when it is absent, so the helper can run more than once on a hub. Until
  // a key has a row here, the hub treats it as a plain key without a user's limits.
  exec(hub,
       "CREATE TABLE IF NOT EXISTS clinic_devices (id INTEGER PRIMARY KEY, device_id TEXT NOT NULL, user_id INTEGER, "
       "name TEXT DEFAULT '', sync_key_id INTEGER, created_at INTEGER, last_seen INTEGER, revoked_at INTEGER)");
  // The device id is built from the key id, so key 1 gives "DV-test-1" and devices with different
  // keys do not collide. revoked_at stays null, which leaves the computer registered.
  exec(hub, "INSERT INTO clinic_devices (device_id, user_id, name, sync_key_id, created_at) VALUES (?, ?, 'pc', ?, 0)",
       {"DV-test-" + std::to_string(key_id), user_id, key_id});
}

// Builds one change in the shape export_changes gives. The fk object maps a reference column to
// the uid of the row it points at, since a local id would mean nothing on the receiving side.
Json change(const std::string& t, const std::string& uid, int64_t mtime, const Json& data, const Json& fk = Json::object()) {
  return Json{{"t", t}, {"uid", uid}, {"mtime", mtime}, {"data", data}, {"fk", fk}};
}

}  // namespace

// ---------------------------------------------------------------- convergence

TEST(SyncNet, TwoInstallationsConvergeWithReferencesAndEncryptedFields) {
  // Both sides get data while apart, then one pass of the client moves it in both directions: it
  // pushes its own rows and pulls the hub's, so no second pass is needed for the two to agree.
  Net n(1);
  Site& hub = n.hub();
  Site& a = n.client(0);
  int64_t hp = hub.patient("Hoda", Json{{"history", "asthma"}});
  hub.post("/api/appointments", Json{{"patient_id", hp}, {"date", "2026-12-20"}, {"time", "10:00"}});
  int64_t ap = a.patient("Amr", Json{{"allergies", "penicillin"}});
  // The payment below names this treatment as well as the patient, so it has two references that
  // must both be translated on arrival.
  int64_t t = a.post("/api/treatments", Json{{"patient_id", ap}, {"cost", 300}, {"type", "filling"}})["id"];
  a.post("/api/payments", Json{{"patient_id", ap}, {"treatment_id", t}, {"amount", 120.5}});

  Json r = n.sync(0);
  EXPECT_GT(r["stats"]["pushed"].get<int64_t>(), 0);
  EXPECT_GT(r["stats"]["pulled"].get<int64_t>(), 0);

  for (Site* s : {&hub, &a}) {
    // The joins below run on local ids, which each database gives out itself. They find the
    // payment only if the uids it travelled with were turned back into the right local ids.
    EXPECT_EQ(names(*s), (std::set<std::string>{"Hoda", "Amr"}));
    // the payment points at the same patient and treatment on both sides
    Json pay = s->one(
        "SELECT p.amount, pa.name, t.cost FROM payments p JOIN patients pa ON pa.id=p.patient_id "
        "JOIN treatments t ON t.id=p.treatment_id");
    EXPECT_EQ(pay["name"], "Amr");
    EXPECT_EQ(pay["amount"], 120.5);
    EXPECT_EQ(pay["cost"], 300.0);
    // The appointment makes the trip the other way, from the hub to the client, and must hang on
    // the hub's patient there too.
    EXPECT_EQ(s->count("SELECT COUNT(*) FROM appointments a JOIN patients p ON p.id=a.patient_id WHERE p.name='Hoda'"),
              1);
  }
  // sensitive fields are stored encrypted under each installation's own key
  // and read back in clear through the API of either side
  Json onhub = hub.one("SELECT id, allergies FROM patients WHERE name='Amr'");
  // rfind with position 0 tests for a prefix: it gives 0 only when the text starts with "enc2:".
  // The stored value is looked at directly here because the API would already have decrypted it.
  EXPECT_EQ(onhub["allergies"].get<std::string>().rfind("enc2:", 0), 0u);
  EXPECT_EQ(hub.call("GET", "/api/patients/" + std::to_string(onhub["id"].get<int64_t>())).json()["patient"]["allergies"],
            "penicillin");
  Json ona = a.one("SELECT id FROM patients WHERE name='Hoda'");
  EXPECT_EQ(a.call("GET", "/api/patients/" + std::to_string(ona["id"].get<int64_t>())).json()["patient"]["history"], "asthma");

  // a second pass has nothing new to take: what came back is skipped by mtime
  Json again = n.sync(0);
  EXPECT_EQ(again["stats"]["pulled"], 0);
  EXPECT_EQ(hub.count("SELECT COUNT(*) FROM patients"), 2);
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM patients"), 2);
}

// The two clients know only the hub, so whatever A and B exchange takes a pass of one to bring it
// up and a pass of the other to bring it down.
TEST(SyncNet, ThreeInstallationsConvergeAndDeletionsPropagate) {
  Net n(2);
  Site& hub = n.hub();
  Site& a = n.client(0);
  Site& b = n.client(1);
  hub.patient("FromHub");
  int64_t xa = a.patient("FromA");
  b.patient("FromB");
  n.sync(0);
  n.sync(1);
  // A needs this second pass: when it first synced, the hub did not yet have FromB. B went second
  // and got everything in one go.
  n.sync(0);
  std::set<std::string> all{"FromHub", "FromA", "FromB"};
  for (Site* s : {&hub, &a, &b}) EXPECT_EQ(names(*s), all);

  // A deletes its patient; the deletion reaches the hub, then B
  ASSERT_EQ(a.call("DELETE", "/api/patients/" + std::to_string(xa)).status, 200);
  // The order matters again: A's pass carries the deletion to the hub, and only then can B's pass
  // fetch it.
  n.sync(0);
  n.sync(1);
  for (Site* s : {&hub, &a, &b}) {
    EXPECT_EQ(names(*s, "deleted_at IS NULL"), (std::set<std::string>{"FromHub", "FromB"}));
    // A deletion keeps the row and sets deleted_at, so it travels like any other update. Exactly
    // one marked row on each side shows that it was neither dropped nor added a second time.
    EXPECT_EQ(s->count("SELECT COUNT(*) FROM patients WHERE name='FromA' AND deleted_at IS NOT NULL"), 1);
  }
}

TEST(SyncNet, ConcurrentEditsSettleByMtimeAndTiesKeepTheLocalRow) {
  Net n(1);
  Site& hub = n.hub();
  Site& a = n.client(0);
  int64_t p = hub.patient("Original");
  int64_t q = hub.patient("Other");
  n.sync(0);
  std::string pu = uid_of(hub, "patients", p), qu = uid_of(hub, "patients", q);
  // The edits write their own mtime as an offset from this one, and the triggers keep a written
  // mtime. The outcome then hangs on the numbers alone: base + 2000 beats base + 1000 however fast
  // the test runs.
  int64_t base = hub.one("SELECT mtime FROM patients WHERE uid=?", {pu})["mtime"];

  // p: the hub's edit is later and wins on both sides, whichever was made first
  exec(a, "UPDATE patients SET name='A-early', mtime=? WHERE uid=?", {base + 1000, pu});
  exec(hub, "UPDATE patients SET name='Hub-late', mtime=? WHERE uid=?", {base + 2000, pu});
  // q: both edits carry the same mtime: each side keeps its own
  exec(a, "UPDATE patients SET name='A-tie', mtime=? WHERE uid=?", {base + 3000, qu});
  // An incoming row wins only when its mtime is greater than the stored one. With base + 3000 on
  // both sides neither is greater, so neither side gives way.
  exec(hub, "UPDATE patients SET name='Hub-tie', mtime=? WHERE uid=?", {base + 3000, qu});

  n.sync(0);
  // The second pass shows that the result is stable and that the rows do not go on changing sides.
  n.sync(0);
  for (Site* s : {&hub, &a}) {
    EXPECT_EQ(s->one("SELECT name FROM patients WHERE uid=?", {pu})["name"], "Hub-late");
    // The winner arrives with the sender's mtime, not with the time of arrival. A fresh stamp
    // would make the copy look newer than the row it came from.
    EXPECT_EQ(s->one("SELECT mtime FROM patients WHERE uid=?", {pu})["mtime"], base + 2000);
  }
  // After a tie the two sides stay different; the next edit with a later mtime on either side is
  // what settles it.
  EXPECT_EQ(hub.one("SELECT name FROM patients WHERE uid=?", {qu})["name"], "Hub-tie");
  EXPECT_EQ(a.one("SELECT name FROM patients WHERE uid=?", {qu})["name"], "A-tie");
}

TEST(SyncNet, InvoiceNumberClashGetsTheUidSuffix) {
  Net n(1);
  Site& hub = n.hub();
  Site& a = n.client(0);
  int64_t hp = hub.patient("H");
  int64_t ap = a.patient("A");
  Json items = Json::array({Json{{"description", "crown"}, {"qty", 1}, {"price", 500}}});
  std::string hn = hub.post("/api/invoices", Json{{"patient_id", hp}, {"items", items}})["number"];
  std::string an = a.post("/api/invoices", Json{{"patient_id", ap}, {"items", items}})["number"];
  // The rest of the test means something only if the numbers really clash, hence ASSERT. Each site
  // has made just one invoice, so both counters stand at the same place.
  ASSERT_EQ(hn, an);  // both numbered alike while apart

  n.sync(0);
  // each side keeps its own number; the arriving invoice gets "-" and the
  // first four characters of its uid in upper case
  auto expect_numbers = [&](Site& s, const std::string& own_patient, const std::string& other_patient) {
    // Invoices are looked up through the patient's name, because the number is the very thing that
    // may have changed and the id is local.
    Json own = s.one("SELECT i.number FROM invoices i JOIN patients p ON p.id=i.patient_id WHERE p.name=?",
                     {own_patient});
    Json other = s.one("SELECT i.number, i.uid FROM invoices i JOIN patients p ON p.id=i.patient_id WHERE p.name=?",
                       {other_patient});
    EXPECT_EQ(own["number"], hn);
    std::string mark = other["uid"].get<std::string>().substr(0, 4);
    // A uid that starts with "3fa9" gives the mark "3FA9", and the number becomes the shared one
    // followed by "-3FA9". The cast to unsigned char is needed because toupper is undefined for
    // negative char values.
    for (char& ch : mark) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(other["number"], hn + "-" + mark);
    // the items followed their invoice
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM invoice_items it JOIN invoices i ON i.id=it.invoice_id"), 2);
  };
  // The same invoice thus carries two numbers: A's invoice has the suffix on the hub and none on
  // A, and the hub's invoice the other way round. The uid is what still ties the copies together.
  expect_numbers(hub, "H", "A");
  expect_numbers(a, "A", "H");
}

TEST(SyncNet, AttachmentFilesArriveByteExactBothWays) {
  Net n(1);
  Site& hub = n.hub();
  Site& a = n.client(0);
  int64_t ap = a.patient("A");
  int64_t hp = hub.patient("H");
  // Different salts make the two files differ, so bytes stored under the wrong attachment fail the
  // comparison below.
  std::string fa = png_bytes(1), fh = png_bytes(2);
  a.post("/api/attachments", Json{{"patient_id", ap}, {"filename", "a.png"}, {"data_b64", b64encode(fa)}});
  hub.post("/api/attachments", Json{{"patient_id", hp}, {"filename", "h.png"}, {"data_b64", b64encode(fh)}});
  n.sync(0);
  for (Site* s : {&hub, &a}) {
    auto c = s->s.core().db();
    // The attachment row and its bytes travel apart, the bytes over the file route. An empty list
    // means that no row is still waiting for its file.
    EXPECT_TRUE(attachments_missing_files(s->s.core().cfg, *c).empty());
    for (const auto& row : c->query("SELECT a.uid, p.name FROM attachments a JOIN patients p ON p.id=a.patient_id")) {
      auto bytes = file_bytes(s->s.core().cfg, *c, row["uid"]);
      // ASSERT stops the test here, since the next line dereferences the optional.
      ASSERT_TRUE(bytes.has_value());
      EXPECT_EQ(*bytes, row["name"] == "A" ? fa : fh);
    }
    EXPECT_EQ(c->scalar("SELECT COUNT(*) FROM attachments"), 2);
  }
  // the stored name is this installation's own and never travelled
  EXPECT_NE(hub.one("SELECT stored_name FROM attachments WHERE filename='a.png'")["stored_name"],
            a.one("SELECT stored_name FROM attachments WHERE filename='a.png'")["stored_name"]);
}

// ---------------------------------------------------------------- push guards

TEST(SyncGuards, StaffComputerPushTable) {
  Site hub;
  int64_t rec = seed_user(hub.s.core(), "rec", "receptionist");
  int64_t doc = seed_user(hub.s.core(), "doc", "doctor");
  // Each patient has a part in the table: p owns the payment and the invoice, q owns a treatment
  // that p's payment must not point at, and Gone is deleted so that a push can try to restore it.
  int64_t p = hub.patient("P", Json{{"history", "kept"}});
  int64_t q = hub.patient("Q");
  int64_t gone = hub.patient("Gone");
  ASSERT_EQ(hub.call("DELETE", "/api/patients/" + std::to_string(gone)).status, 200);
  int64_t tq = hub.post("/api/treatments", Json{{"patient_id", q}, {"cost", 100}, {"type", "filling"}})["id"];
  int64_t pay = hub.post("/api/payments", Json{{"patient_id", p}, {"amount", 50}})["id"];
  Json items = Json::array({Json{{"description", "x"}, {"qty", 1}, {"price", 10}}});
  int64_t inv = hub.post("/api/invoices", Json{{"patient_id", p}, {"items", items}})["id"];
  std::string pu = uid_of(hub, "patients", p), tqu = uid_of(hub, "treatments", tq),
              payu = uid_of(hub, "payments", pay), invu = uid_of(hub, "invoices", inv),
              goneu = uid_of(hub, "patients", gone), docu = uid_of(hub, "users", doc);
  // One second ahead makes the pushed rows newer than anything stored, so they are judged and not
  // skipped as old. It is still within what the hub accepts as clock difference, while the case
  // with 600000 ms, ten minutes, is refused.
  int64_t later = now_ms() + 1000;
  Json pfk{{"patient_id", pu}};

  struct Case {
    const char* what;
    Json rows;
    int64_t applied;
    std::string reason;  // first refusal, "" for none
    // True when the refusal must also put the change in the held list. The reason text does not
    // tell: the patient deletion speaks of approval, yet it expects nothing held.
    bool held;
  };
  // Uids from n1 to n12 do not exist on the hub and so mean new rows; the others were read from
  // the hub and mean edits. An item for an invoice the hub already has is refused, while an item
  // whose invoice n7 comes in the same push is accepted with it.
  std::vector<Case> cases = {
      {"new positive payment", Json::array({change("payments", "n1", later, {{"amount", 80}, {"kind", "payment"}}, pfk)}),
       1, "", false},
      {"edit of an existing payment", Json::array({change("payments", payu, later, {{"amount", 5}}, pfk)}), 0,
       "money changes need approval on the main computer", true},
      {"refund", Json::array({change("payments", "n2", later, {{"amount", -20}, {"kind", "refund"}}, pfk)}), 0,
       "refund needs approval on the main computer", true},
      {"zero payment", Json::array({change("payments", "n3", later, {{"amount", 0}}, pfk)}), 0,
       "refund needs approval on the main computer", true},
      {"unreadable amount", Json::array({change("payments", "n4", later, {{"amount", "lots"}}, pfk)}), 0,
       "invalid device push value", false},
      {"payment on another patient's treatment",
       Json::array({change("payments", "n5", later, {{"amount", 10}}, {{"patient_id", pu}, {"treatment_id", tqu}})}), 0,
       "payment belongs to a different patient", false},
      {"item added to an existing invoice",
       Json::array({change("invoice_items", "n6", later, {{"description", "y"}, {"qty", 1}, {"price", 5}},
                           {{"invoice_id", invu}})}),
       0, "existing invoice changes need approval on the main computer", true},
      {"new invoice with its item",
       Json::array({change("invoices", "n7", later, {{"number", "R-1"}, {"total", 5}}, pfk),
                    change("invoice_items", "n8", later, {{"description", "y"}, {"qty", 1}, {"price", 5}},
                           {{"invoice_id", "n7"}})}),
       2, "", false},
      {"expense", Json::array({change("expenses", "n9", later, {{"title", "gloves"}, {"amount", 30}})}), 0,
       "money changes need approval on the main computer", true},
      {"clinical record without the permission",
       Json::array({change("records", "n10", later, {{"kind", "note"}, {"text", "x"}}, pfk)}), 0,
       "permission denied for device push: records", false},
      {"patient deletion", Json::array({change("patients", pu, later, {{"name", "P"}, {"deleted_at", 1}})}), 0,
       "patient deletion needs approval on the main computer", false},
      {"restore without the permission",
       Json::array({change("patients", goneu, later, {{"name", "Gone"}, {"deleted_at", nullptr}})}), 0,
       "restore permission required", false},
      {"another user's account", Json::array({change("users", docu, later, {{"full_name", "x"}})}), 0,
       "a clinic computer can only update its own account", false},
      {"change dated in the future", Json::array({change("patients", "n11", now_ms() + 600000, {{"name", "F"}})}), 0,
       "change dated in the future", false},
      {"one bad row stops the whole push",
       Json::array({change("patients", "n12", later, {{"name", "Fine"}}),
                    change("payments", payu, later, {{"amount", 1}}, pfk)}),
       0, "money changes need approval on the main computer", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    auto c = hub.s.core().db();
    c->begin_immediate();
    // The true flag turns on the push checks, and rec is the user whose rights the rows are
    // measured against, here a receptionist.
    ApplyStats st = apply_changes(hub.s.core().cfg, *c, tc.rows, true, rec);
    // Rolling back gives the next case the same hub again, so the cases do not depend on their
    // order and accepted rows leave nothing behind.
    c->rollback();
    if (tc.reason.empty()) {
      EXPECT_EQ(st.applied, tc.applied);
      EXPECT_EQ(st.rejected, 0);
      EXPECT_EQ(st.refused.size(), 0u) << st.refused.dump();
    } else {
      EXPECT_GE(st.rejected, 1);
      ASSERT_FALSE(st.refused.empty());
      // In the last case the good patient row comes first and the payment second, yet the first
      // refusal must name the payment: a row that is acceptable in itself is not listed as
      // refused.
      EXPECT_EQ(st.refused[0]["reason"], tc.reason);
      EXPECT_EQ(st.held.empty(), !tc.held) << st.held.dump();
    }
  }

  // a patient pushed without the medical fields keeps the hub's stored ones
  {
    auto c = hub.s.core().db();
    c->begin_immediate();
    // The pull blanks medical fields for a computer whose user may not read them. An empty history
    // coming back from such a computer therefore says nothing about the patient and must not wipe
    // what the hub has.
    ApplyStats st = apply_changes(hub.s.core().cfg, *c,
                                  Json::array({change("patients", pu, later, {{"name", "P2"}, {"history", ""}})}), true,
                                  rec);
    // Committed this time, because the checks below read through connections of their own.
    c->commit();
    EXPECT_EQ(st.applied, 1);
  }
  EXPECT_EQ(hub.call("GET", "/api/patients/" + std::to_string(p)).json()["patient"]["history"], "kept");
  EXPECT_EQ(hub.one("SELECT name FROM patients WHERE id=?", {p})["name"], "P2");
}

TEST(SyncGuards, OwnerAccountCannotBeMadeOrTakenByPush) {
  Site hub;
  int64_t doc = seed_user(hub.s.core(), "doc", "doctor");
  std::string docu = uid_of(hub, "users", doc), ownu = uid_of(hub, "users", hub.owner_id);
  // Taken before any push, to compare with the row after the accepted update at the end.
  Json owner_before = hub.one("SELECT pw_hash, role FROM users WHERE id=?", {hub.owner_id});
  int64_t later = now_ms() + 1000;
  struct Case {
    const char* what;
    Json row;
    std::string reason;
  };
  std::vector<Case> cases = {
      {"new owner", change("users", "u1", later, {{"username", "evil"}, {"role", "owner"}, {"pw_hash", "x"},
                                                  {"pw_salt", ""}}),
       "owner account cannot be created by sync push"},
      {"doctor made owner", change("users", docu, later, {{"username", "doc"}, {"role", "owner"}}),
       "owner role cannot be granted or removed by sync push"},
      {"owner made doctor", change("users", ownu, later, {{"username", "boss"}, {"role", "doctor"}}),
       "owner role cannot be granted or removed by sync push"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    auto c = hub.s.core().db();
    c->begin_immediate();
    // No user is given here, so the owner rules are shown to hold for a push under a plain key too
    // and not only for a staff computer.
    ApplyStats st = apply_changes(hub.s.core().cfg, *c, Json::array({tc.row}), true);
    c->rollback();
    EXPECT_EQ(st.rejected, 1);
    ASSERT_FALSE(st.refused.empty());
    EXPECT_EQ(st.refused[0]["reason"], tc.reason);
  }
  // an update of the owner's row keeps the owner's password
  {
    auto c = hub.s.core().db();
    c->begin_immediate();
    // The row is accepted, but only in part: the new full name is stored, while the password hash
    // and the active flag it carries are dropped. Refusing it whole would keep harmless profile
    // changes from arriving.
    ApplyStats st = apply_changes(
        hub.s.core().cfg, *c,
        Json::array({change("users", ownu, later,
                            {{"username", "boss"}, {"role", "owner"}, {"full_name", "The Boss"}, {"pw_hash", "stolen"},
                             {"pw_algo", "pbkdf2"}, {"active", 0}})}),
        true);
    c->commit();
    EXPECT_EQ(st.applied, 1);
  }
  Json after = hub.one("SELECT pw_hash, role, full_name, active FROM users WHERE id=?", {hub.owner_id});
  EXPECT_EQ(after["pw_hash"], owner_before["pw_hash"]);
  EXPECT_EQ(after["role"], "owner");
  EXPECT_EQ(after["active"], 1);
  EXPECT_EQ(after["full_name"], "The Boss");
  // Signing in with the seeded password covers what the column checks leave out, such as pw_algo,
  // which the pushed row also tried to set.
  EXPECT_FALSE(hub.api.login("boss", "pass-1234").empty());
}

TEST(SyncGuards, RefusedStaffPushIsAllOrNothingKeepsTheCursorAndStillPulls) {
  Net n(1);
  Site& hub = n.hub();
  Site& a = n.client(0);
  int64_t p = hub.patient("P");
  hub.post("/api/payments", Json{{"patient_id", p}, {"amount", 50}});
  n.sync(0);
  // from here on the key belongs to a receptionist's computer
  int64_t rec = seed_user(hub.s.core(), "rec", "receptionist");
  // Key 1 is the one Net issued for its first client. The pass above ran while it was still a
  // plain key, so the client's own account row went up before the staff rules applied.
  register_device(hub, 1, rec);
  exec(a, "UPDATE sync_state SET v=(SELECT v FROM sync_state WHERE k='seq') WHERE k='push_cursor'");
  std::vector<Json> held;
  // Records who pushed, which row and why, for changes that wait for approval. The list is filled
  // from within the passes below, so it is read only after they have returned.
  hub.s.core().hold_pushed_change = [&](Conn&, const Json& user, const Json& change, const std::string& reason) {
    held.push_back(Json{{"user", user["username"]}, {"uid", change["uid"]}, {"reason", reason}});
  };

  std::string payu = a.one("SELECT uid FROM payments")["uid"];
  // The push now holds two changes, a new patient that a receptionist may send and an edited
  // payment that she may not. The first shows whether a refusal really stops the whole push.
  a.patient("NewOnA");
  exec(a, "UPDATE payments SET amount=999");
  hub.patient("NewOnHub");
  int64_t cursor = a.state("push_cursor");

  // The second pass must end exactly like the first. If the refused push had moved the cursor or
  // left something on the hub, the results would differ.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    Json r = a.sync();
    EXPECT_EQ(r["ok"], false);
    std::string err = r["error"];
    // The count is 1 although two changes stayed behind: it tells how many were refused, not how
    // many were held back with them.
    EXPECT_EQ(err.rfind("hub refused 1 changes; permission or main-computer approval required; local changes were kept",
                        0),
              0u)
        << err;
    EXPECT_NE(err.find("money changes need approval on the main computer"), std::string::npos) << err;
    EXPECT_NE(err.find(payu), std::string::npos) << err;
    // A cursor that does not move is what keeps the local changes: the next pass exports from the
    // same place and offers both rows again.
    EXPECT_EQ(a.state("push_cursor"), cursor);
    // nothing of the push reached the hub
    EXPECT_EQ(hub.count("SELECT COUNT(*) FROM patients WHERE name='NewOnA'"), 0);
    EXPECT_EQ(hub.one("SELECT amount FROM payments")["amount"], 50.0);
    // the pull of the same pass went ahead
    EXPECT_EQ(a.count("SELECT COUNT(*) FROM patients WHERE name='NewOnHub'"), 1);
    Reply st = a.call("GET", "/api/sync/status");
    EXPECT_EQ(st.json()["sync"]["last_error"], err);
  }
  ASSERT_EQ(held.size(), 2u);  // offered again on the second pass
  EXPECT_EQ(held[0]["uid"], payu);
  EXPECT_EQ(held[0]["user"], "rec");
  // once the edit is undone on the computer, the rest of its push goes through
  exec(a, "UPDATE payments SET amount=50, mtime=?", {hub.one("SELECT mtime FROM payments")["mtime"]});
  // The payment is offered once more, but with the hub's own mtime it is no longer newer than the
  // hub's row, so it does not count as an edit of money. The new patient can then pass.
  Json ok = a.sync();
  EXPECT_EQ(ok["ok"], true) << ok.dump();
  EXPECT_EQ(hub.count("SELECT COUNT(*) FROM patients WHERE name='NewOnA'"), 1);
}

TEST(SyncHub, MalformedPushesChangeNothing) {
  Site hub;
  std::string key = hub.issue_key();
  // This caller has only the sync key and no session, as another installation would.
  Api k{hub.s.port(), "127.0.0.1", {{"X-Sync-Key", key}}};
  // The counter serves as a probe: a counted write to a tracked table would raise it, so an equal
  // value afterwards shows that no such write took place.
  int64_t seq = hub.state("seq");
  struct Case {
    const char* what;
    std::string body;
    int status;
    // Left empty where only the status matters, as for the text of a JSON parse error.
    std::string error;
  };
  std::vector<Case> cases = {
      {"rows missing", "{}", 400, "rows must be a list of objects"},
      {"rows not a list", R"({"rows": {"t": "patients"}})", 400, "rows must be a list of objects"},
      {"not JSON", "{rows", 400, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    // The body is sent as it stands. The usual call takes a Json value and could not send text
    // that does not parse.
    Reply r = k.call_raw("POST", "/api/sync/push", tc.body);
    EXPECT_EQ(r.status, tc.status) << r.body;
    if (!tc.error.empty()) {
      EXPECT_EQ(r.json()["error"], tc.error);
    }
  }
  EXPECT_EQ(hub.state("seq"), seq);

  // rows of the wrong shape are counted, never stored, never fatal
  Json rows = Json::array({5, Json{{"t", 5}, {"uid", "x"}}, Json{{"t", "patients"}, {"uid", "y"}, {"data", "z"}},
                           Json{{"t", "sessions"}, {"uid", "z"}, {"data", Json::object()}},
                           Json{{"t", "patients"}, {"uid", "w"}, {"data", {{"name", Json::array()}}}},
                           Json{{"t", "patients"}, {"uid", std::string(200, 'a')}, {"data", {{"name", "long"}}}},
                           Json{{"t", "patients"}, {"uid", "v"}, {"data", {{"name", "v"}}}, {"fk", {{"x", 1}}}}});
  // The rows are a bare number, a number as table name, a string as data, the sessions table, an
  // array as a column value, a uid of 200 characters and an fk that maps x to 1. That makes seven
  // errors, and the answer is still 200 because the faults are reported in the statistics.
  Reply r = k.call("POST", "/api/sync/push", Json{{"rows", rows}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["stats"]["errors"], 7);
  EXPECT_EQ(r.json()["stats"]["applied"], 0);
  EXPECT_EQ(hub.state("seq"), seq);

  // a staff computer's push with one malformed row applies nothing at all
  int64_t rec = seed_user(hub.s.core(), "rec", "receptionist");
  register_device(hub, 1, rec);
  // Read again, since adding the user above may itself have moved the counter.
  seq = hub.state("seq");
  r = k.call("POST", "/api/sync/push",
             Json{{"rows", Json::array({change("patients", "good", now_ms(), {{"name", "Good"}}), 7})}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["stats"]["applied"], 0);
  // Only the malformed row counts as an error. The good patient is missing from both numbers: it
  // was neither applied nor at fault, just part of a push that failed. Under the plain key above,
  // bad rows were simply counted.
  EXPECT_EQ(r.json()["stats"]["errors"], 1);
  EXPECT_EQ(hub.count("SELECT COUNT(*) FROM patients WHERE name='Good'"), 0);
  EXPECT_EQ(hub.state("seq"), seq);
}

// ---------------------------------------------------------------- keys

TEST(SyncHub, WrongRevokedOrOrphanedKeysGet401) {
  Net n(1);
  Site& hub = n.hub();
  std::string good = hub.issue_key("second");
  Json keys = hub.call("GET", "/api/sync/keys").json()["keys"];
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0]["name"], "second");  // newest first
  EXPECT_FALSE(keys[0].contains("key_hash"));
  EXPECT_EQ(good.size(), 47u);
  int64_t second_id = keys[0]["id"];

  // Sends one request with the given key, or with no key header at all when the key is empty, and
  // gives back the status.
  auto status_with = [&](const std::string& key, const std::string& method, const std::string& target) {
    Api k{hub.s.port(), "127.0.0.1", {}};
    if (!key.empty()) k.headers["X-Sync-Key"] = key;
    std::optional<Json> body;
    // The bodies have the shape each route expects, so that an answer of 401 can only come from
    // the key.
    if (method == "POST") body = target == "/api/sync/push" ? Json{{"rows", Json::array()}} : Json{{"uid", "x"}, {"data", ""}};
    Reply r = k.call(method, target, body);
    if (r.status == 401) {
      // The message is the same for a missing, a wrong and a revoked key, so the caller does not
      // learn which it was.
      EXPECT_EQ(r.json()["error"], "invalid or revoked sync key");
    }
    return r.status;
  };
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"POST", "/api/sync/push"}, {"GET", "/api/sync/pull"}, {"GET", "/api/sync/file?uid=x"}, {"POST", "/api/sync/file"}};
  for (const auto& [m, t] : routes) {
    SCOPED_TRACE(m + " " + t);
    EXPECT_EQ(status_with("", m, t), 401);
    EXPECT_EQ(status_with(good + "x", m, t), 401);
    // Any status but 401 will do: the uid x belongs to no attachment, so the file routes may well
    // refuse the request for reasons that have nothing to do with the key.
    EXPECT_NE(status_with(good, m, t), 401);
  }
  EXPECT_EQ(status_with(good, "PUT", "/api/sync/push"), 405);
  EXPECT_EQ(hub.call("DELETE", "/api/sync/keys/" + std::to_string(second_id)).status, 200);
  for (const auto& [m, t] : routes) EXPECT_EQ(status_with(good, m, t), 401) << t;
  // Two keys were created, one by Net and one named "second", and one was revoked: 2 + 1 = 3
  // entries.
  EXPECT_EQ(hub.count("SELECT COUNT(*) FROM audit WHERE action IN ('sync_key_create', 'sync_key_revoke')"), 3);
  EXPECT_EQ(hub.call("GET", "/api/sync/status").json()["sync"]["hub_keys"], 1);

  // a key whose computer's user was switched off
  n.sync(0);  // the computer's own rows arrive while its key is a plain one
  int64_t rec = seed_user(hub.s.core(), "rec", "receptionist");
  register_device(hub, 1, rec);
  // A pass that works with the user active comes first, so the failure after the next statement
  // can only come from switching the user off.
  EXPECT_EQ(n.client(0).sync()["ok"], true);
  exec(hub, "UPDATE users SET active=0 WHERE id=?", {rec});
  Json r = n.client(0).sync();
  EXPECT_EQ(r["ok"], false);
  // The client puts its own "hub replied" and the status in front of the hub's message, so the
  // cause can be read on the computer that failed.
  EXPECT_EQ(r["error"], "hub replied 401: invalid or revoked sync key");
}

// ---------------------------------------------------------------- pull filter

TEST(SyncHub, StaffPullIsFilteredAndReopensWhenThePermissionArrives) {
  Site hub;
  std::string key = hub.issue_key();
  int64_t asst = seed_user(hub.s.core(), "asst", "assistant");
  register_device(hub, 1, asst);
  int64_t p = hub.patient("P", Json{{"history", "secret"}});
  hub.post("/api/payments", Json{{"patient_id", p}, {"amount", 50}});
  Api k{hub.s.port(), "127.0.0.1", {{"X-Sync-Key", key}}};

  // Asks as the assistant's computer for what lies after the given counter value.
  auto pull = [&](int64_t since) {
    Reply r = k.call("GET", "/api/sync/pull?since=" + std::to_string(since));
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  };
  auto tables = [](const Json& ans) {
    std::set<std::string> t;
    for (const auto& r : ans["rows"]) t.insert(r["t"].get<std::string>());
    return t;
  };
  Json first = pull(0);
  EXPECT_FALSE(tables(first).count("payments"));
  // Tells the computer which user it belongs to, by uid because the id is the hub's own.
  EXPECT_EQ(first["device_user_uid"], uid_of(hub, "users", asst));
  for (const auto& r : first["rows"]) {
    if (r["t"] == "patients") {
      // The field is sent empty, not left out. The push guard above makes sure that this blank
      // does not overwrite the stored text when the row comes back.
      EXPECT_EQ(r["data"]["history"], "");
    }
    if (r["t"] != "users") continue;
    bool own = r["data"]["username"] == "asst";
    // Compares two truths: for asst's own row the algorithm must not be "sync-disabled", for the
    // others, such as the owner's, it must be. Other accounts are thus known by name on the staff
    // computer but cannot sign in there.
    EXPECT_EQ(r["data"]["pw_algo"] == "sync-disabled", !own) << r.dump();
    EXPECT_FALSE(r["data"].contains("perms_allow"));
    EXPECT_FALSE(r["data"].contains("recovery_hash"));
  }
  int64_t cursor = first["max_seq"];
  EXPECT_TRUE(pull(cursor)["rows"].empty());
  // finance granted: the next pull starts over and brings the payment
  exec(hub, "UPDATE users SET perms_allow='[\"finance.read\"]' WHERE id=?", {asst});
  // The payment itself has not changed since the first pull, only the user's rights have. The old
  // cursor goes in again, and the hub has to look behind it to find rows it held back earlier.
  Json after = pull(cursor);
  EXPECT_TRUE(tables(after).count("payments"));

  // a disabled copy of an account never signs in, whatever its hash says
  auto [hash, salt] = hash_pw("pass-1234", std::string(32, '0'));
  // Hash and salt are the same in both checks and match the password. The second check passes, so
  // it is the algorithm name alone that makes the first one fail.
  EXPECT_FALSE(pw_verify("pass-1234", Json{{"pw_algo", "sync-disabled"}, {"pw_hash", hash}, {"pw_salt", salt}}).ok);
  EXPECT_TRUE(pw_verify("pass-1234", Json{{"pw_algo", "pbkdf2"}, {"pw_hash", hash}, {"pw_salt", salt}}).ok);
}

// ---------------------------------------------------------------- configuration and status

TEST(SyncConfig, AddressChecksIntervalAndRights) {
  Site s;
  struct Case {
    std::string url;
    int status;
    // On 200 this is the address as stored, with outer spaces and the closing slash removed; on
    // 400 it is the error text.
    std::string stored_or_error;
  };
  const std::string enc = "patient data must travel encrypted: use https:// (http is allowed only inside the clinic LAN)";
  const std::string look = "sync URL must look like https://your-server.com";
  // https is taken for any host, plain http only for private addresses, localhost and .local
  // names. The entry ending in 5x begins like a private address but is not one, so a test of the
  // prefix alone would let it through. An empty address is valid and clears the setting.
  std::vector<Case> cases = {
      {"  https://clinic.example.com/ ", 200, "https://clinic.example.com"},
      {"http://192.168.1.5:8443", 200, "http://192.168.1.5:8443"},
      {"http://10.0.0.7/", 200, "http://10.0.0.7"},
      {"http://reception.local", 200, "http://reception.local"},
      {"http://localhost:9000", 200, "http://localhost:9000"},
      {"http://8.8.8.8", 400, enc},
      {"http://192.168.1.5x", 400, enc},
      {"http://clinic.example.com", 400, enc},
      {"ftp://clinic.example.com", 400, look},
      {"clinic.example.com", 400, look},
      {"https://", 400, look},
      {"https://host:port", 400, look},
      {"", 200, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.url);
    // never enabled here: the worker must not go looking for these addresses
    Reply r = s.call("PUT", "/api/sync/config", Json{{"url", tc.url}, {"enabled", false}});
    ASSERT_EQ(r.status, tc.status) << r.body;
    EXPECT_EQ(tc.status == 200 ? r.json()["sync"]["url"] : r.json()["error"], tc.stored_or_error);
  }
  // the key is stored encrypted and never answered
  Reply r = s.call("PUT", "/api/sync/config",
                   Json{{"url", "https://a.example.com"}, {"key", "odx_secret"}, {"interval", 5}});
  EXPECT_EQ(r.body.find("odx_secret"), std::string::npos);
  EXPECT_EQ(r.json()["sync"]["has_key"], true);
  // The interval is kept between 15 and 3600: 5 is raised to 15 here, and 99999 is lowered to 3600
  // below.
  EXPECT_EQ(r.json()["sync"]["interval"], 15);
  EXPECT_EQ(r.json()["sync"]["enabled"], false);
  EXPECT_EQ(s.one("SELECT value FROM settings WHERE key='sync_key'")["value"].get<std::string>().rfind("enc2:", 0), 0u);
  EXPECT_EQ(s.call("PUT", "/api/sync/config", Json{{"url", "https://a.example.com"}, {"interval", 99999}})
                .json()["sync"]["interval"],
            3600);
  // Text that is no number is not an error. The answer is still 3600, the value the call before
  // had stored.
  EXPECT_EQ(s.call("PUT", "/api/sync/config", Json{{"url", "https://a.example.com"}, {"interval", "often"}})
                .json()["sync"]["interval"],
            3600);
  // a new address starts both directions over
  exec(s, "UPDATE sync_state SET v=7 WHERE k IN ('push_cursor', 'pull_cursor')");
  s.call("PUT", "/api/sync/config", Json{{"url", "https://a.example.com"}});
  // Saving the same address again is no change of hub, so the cursor stays at 7. The counters of
  // one hub mean nothing on another, which is why the next call, with a different address, sets
  // both to 0.
  EXPECT_EQ(s.state("push_cursor"), 7);
  s.call("PUT", "/api/sync/config", Json{{"url", "https://b.example.com"}});
  EXPECT_EQ(s.state("push_cursor"), 0);
  EXPECT_EQ(s.state("pull_cursor"), 0);

  // other users see a short status and may not configure or sync
  std::string rec = seed_session(s.s.core(), seed_user(s.s.core(), "rec", "receptionist"));
  // Goes through the api object with the receptionist's token, because the call method of Site
  // signs in as the owner.
  Reply st = s.api.call("GET", "/api/sync/status", std::nullopt, rec);
  ASSERT_EQ(st.status, 200);
  std::set<std::string> keys;
  // A named copy is needed: items() only refers to the object it is called on, and a temporary
  // would be gone before the loop body ran.
  Json short_status = st.json()["sync"];
  for (auto& [k, v] : short_status.items()) keys.insert(k);
  // The full set is compared, so a field added to the short status by mistake fails too. The
  // address and the interval are not among what other users see.
  EXPECT_EQ(keys, (std::set<std::string>{"enabled", "last_ok", "last_error", "pending", "hub_keys", "online_ui"}));
  EXPECT_EQ(s.api.call("PUT", "/api/sync/config", Json{{"url", ""}}, rec).status, 403);
  EXPECT_EQ(s.api.call("POST", "/api/sync/now", Json::object(), rec).status, 403);
  EXPECT_EQ(s.api.call("POST", "/api/sync/keys", Json::object(), rec).status, 403);
  // No session gives 401, while a session without the right gave 403 above.
  EXPECT_EQ(s.api.call("GET", "/api/sync/status").status, 401);
  EXPECT_EQ(s.call("GET", "/api/sync/nothing").status, 404);
}

TEST(SyncConfig, PendingCountsLocalChangesNotYetPushed) {
  Net n(1);
  Site& a = n.client(0);
  // Clears what a new installation already has to send, such as its owner's account, so that the
  // counting starts from 0.
  n.sync(0);
  EXPECT_EQ(a.call("GET", "/api/sync/status").json()["sync"]["pending"], 0);
  a.patient("X");
  a.patient("Y");
  EXPECT_EQ(a.call("GET", "/api/sync/status").json()["sync"]["pending"], 2);
  n.sync(0);
  Json st = a.call("GET", "/api/sync/status").json()["sync"];
  EXPECT_EQ(st["pending"], 0);
  EXPECT_EQ(st["last_error"], "");
  EXPECT_GT(st["last_ok"].get<int64_t>(), 0);
  // The two patients that were pending are the two that were pushed.
  EXPECT_EQ(st["last_stats"]["pushed"], 2);
}

// ---------------------------------------------------------------- failures

namespace {

// A listening socket on 127.0.0.1 that the test drives by hand.
struct LoopListener {
  int fd = -1;
  int port = 0;
  LoopListener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port is left at 0, so the system picks a free one and tests running side by side do not
    // fight over a number. getsockname then tells which one it was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~LoopListener() { ::close(fd); }
};

// Reads one whole HTTP message into out. False means that the peer closed or failed before the
// message was complete; out may then hold a part of it.
bool read_message(int fd, std::string& out) {
  // head, then as many body bytes as Content-Length names
  char buf[65536];
  size_t head_end;
  while ((head_end = out.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    // A read may bring part of the body along with the head. It stays in out and counts towards
    // the length checked further down.
    out.append(buf, static_cast<size_t>(n));
  }
  size_t len = 0;
  std::string head = out.substr(0, head_end);
  // Header names may come in any case, so the search runs on a lower-case copy and the message
  // itself is passed on as it came.
  for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  size_t p = head.find("content-length:");
  // 15 is the length of "content-length:", and stoul skips the space after it. Without the header
  // the length stays 0 and the message ends with its head.
  if (p != std::string::npos) len = std::stoul(head.substr(p + 15));
  // The 4 is the blank line that closes the head. With the head ending at 100 and a body of 20
  // bytes, reading goes on until 124 bytes are there.
  while (out.size() < head_end + 4 + len) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    out.append(buf, static_cast<size_t>(n));
  }
  return true;
}

void send_all(int fd, std::string_view d) {
  while (!d.empty()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns writing to a closed
    // connection into an error; without it the signal would end the test process.
    ssize_t n = ::send(fd, d.data(), d.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    d.remove_prefix(static_cast<size_t>(n));
  }
}

// Forwards each request to the hub on a connection of its own; the pull
// answer it is told to cut stops after its first bytes, as when the hub
// process dies while sending.
struct CuttingProxy {
  LoopListener l;
  int hub_port;
  std::atomic<int> cut_pull{0};  // the n-th pull (1-based) is cut; 0 none
  // Written by the proxy thread and read by the test, hence atomic, like cut_pull and stop.
  std::atomic<int> pulls{0};
  std::atomic<bool> stop{false};
  std::thread th;
  explicit CuttingProxy(int hub) : hub_port(hub) {
    // The thread starts in the constructor body, when the listener and the counters it uses are
    // already set up. It serves one connection at a time, so pulls are numbered in the order they
    // arrive.
    th = std::thread([this] {
      while (!stop) {
        int c = ::accept(l.fd, nullptr, nullptr);
        // The connection the destructor makes to wake this thread arrives as a valid descriptor
        // with stop set, so it has to be closed here and not served.
        if (c < 0 || stop) {
          if (c >= 0) ::close(c);
          break;
        }
        serve(c);
        ::close(c);
      }
    });
  }
  void serve(int c) {
    std::string req;
    if (!read_message(c, req)) return;
    bool is_pull = req.rfind("GET /api/sync/pull", 0) == 0;
    // Other requests get 0, which is also the value of cut_pull for "none". That is why the cut
    // below asks for is_pull as well.
    int nth = is_pull ? ++pulls : 0;
    int h = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(hub_port));
    if (::connect(h, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(h);
      return;
    }
    send_all(h, req);
    std::string ans;
    bool ok = read_message(h, ans);
    ::close(h);
    // Returning without an answer makes the caller close the connection, which the client sees as
    // a hub that went away.
    if (!ok) return;
    // The head still names the full length, so the client can tell that the body is short. Of
    // 90000 bytes it would get the first 30000.
    if (is_pull && nth == cut_pull) ans.resize(ans.size() / 3);
    send_all(c, ans);
  }
  ~CuttingProxy() {
    // Set before the wake-up: otherwise the thread could find it false, go back to accept and
    // leave join waiting.
    stop = true;
    ::shutdown(l.fd, SHUT_RDWR);
    // wake a blocked accept
    int w = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(l.port));
    ::connect(w, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(w);
    // The thread must be finished before the members go, as it uses the listener, and destroying a
    // thread that was not joined ends the process.
    th.join();
  }
};

}  // namespace

TEST(SyncFailures, HubDyingMidPullResumesFromTheLastBatchWithoutDuplicates) {
  Site hub;
  Site a;
  {
    // more rows than two batches hold
    auto c = hub.s.core().db();
    c->begin_immediate();
    // Two batches and 100 more rows need three pulls. The second is cut and has to be asked for
    // again, which makes four in all. The names P0, P1 and so on are unique, so lost and doubled
    // rows can be told apart later.
    for (size_t i = 0; i < SYNC_BATCH_ROWS * 2 + 100; ++i)
      c->exec("INSERT INTO patients (name, phone) VALUES (?, ?)", {"P" + std::to_string(i), "0100"});
    c->commit();
  }
  CuttingProxy proxy(hub.s.port());
  proxy.cut_pull = 2;
  // The client is given the proxy's port instead of the hub's, so all its requests pass through
  // the proxy. The key still comes from the hub, which is the one that checks it.
  a.connect("http://127.0.0.1:" + std::to_string(proxy.l.port), hub.issue_key());
  Json r = a.sync();
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["error"].get<std::string>().rfind("offline - the hub is unreachable; changes are kept and will sync "
                                                "automatically (",
                                                0),
            0u)
      << r.dump();
  // the first batch was kept with its cursor
  int64_t cursor = a.state("pull_cursor");
  EXPECT_GT(cursor, 0);
  // Less than the hub's counter means that the cut batch did not move the cursor; its rows are
  // fetched again and not skipped.
  EXPECT_LT(cursor, hub.state("seq"));
  int64_t have = a.count("SELECT COUNT(*) FROM patients");
  EXPECT_GE(have, static_cast<int64_t>(SYNC_BATCH_ROWS));
  EXPECT_EQ(a.call("GET", "/api/sync/status").json()["sync"]["last_error"], r["error"]);

  Json again = a.sync();
  EXPECT_EQ(again["ok"], true) << again.dump();
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM patients"), hub.count("SELECT COUNT(*) FROM patients"));
  // The equal totals above rule out doubled rows, and this count of distinct names rules out lost
  // ones.
  EXPECT_EQ(a.count("SELECT COUNT(DISTINCT name) FROM patients WHERE name LIKE 'P%'"),
            static_cast<int64_t>(SYNC_BATCH_ROWS * 2 + 100));
  EXPECT_EQ(a.state("pull_cursor"), hub.state("seq"));
  // batches of SYNC_BATCH_ROWS: one kept, one cut, then the last two
  EXPECT_EQ(proxy.pulls, 4);
}

TEST(SyncFailures, SecondPassWhileOneRunsAndOfflineHub) {
  Site a;
  LoopListener stall;  // accepts and never answers
  a.connect("http://127.0.0.1:" + std::to_string(stall.port), "odx_whatever");
  a.patient("X");
  // launch::async forces a thread of its own. With the default policy the pass might not start
  // before get(), and the accept below would wait for ever.
  auto first = std::async(std::launch::async, [&] { return a.sync(); });
  int conn = ::accept(stall.fd, nullptr, nullptr);  // the pass holds the lock now
  ASSERT_GE(conn, 0);
  Reply busy = a.call("POST", "/api/sync/now", Json::object());
  EXPECT_EQ(busy.status, 502);
  EXPECT_EQ(busy.json()["error"], "a sync is already running");
  ::close(conn);  // the hub goes away without a word
  // Read only after the connection was closed, since the pass is waiting for an answer that will
  // not come. A connection dropped without one is reported with the same words as a hub that
  // cannot be reached.
  Json r = first.get();
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["error"].get<std::string>().rfind("offline - the hub is unreachable", 0), 0u) << r.dump();

  // nothing listening at all
  int dead_port;
  {
    LoopListener gone;
    // The port is copied before the listener closes at the end of the block. After that nobody
    // listens there and a connection is refused at once.
    dead_port = gone.port;
  }
  a.connect("http://127.0.0.1:" + std::to_string(dead_port), "odx_whatever");
  Reply now = a.call("POST", "/api/sync/now", Json::object());
  EXPECT_EQ(now.status, 502);
  EXPECT_EQ(now.json()["error"].get<std::string>().rfind("offline - the hub is unreachable", 0), 0u) << now.body;
  // local changes stay pending: the owner's account and X
  EXPECT_EQ(a.call("GET", "/api/sync/status").json()["sync"]["pending"], 2);

  // not configured
  a.call("PUT", "/api/sync/config", Json{{"url", ""}});
  exec(a, "DELETE FROM settings WHERE key='sync_key'");
  // Both the address and the key are gone by now, and the pass ends with this message instead of
  // the offline one.
  EXPECT_EQ(a.sync()["error"], "sync is not configured");
}
