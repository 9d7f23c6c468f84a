// The dental chart, clinical records and attachments over real HTTP: type
// sniffing, name cleaning, strict decoding, the chart's history, encrypted
// texts and files, downloads, refusals that store nothing, and who may do what.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "clinic/chart.hpp"
#include "core/filenames.hpp"
#include "core/text.hpp"
#include "security/fieldcrypt.hpp"
#include "security/odoncrypto.hpp"
#include "support/api.hpp"
#include "support/staff.hpp"
#include "support/test_server.hpp"

using namespace odx;
using odx::test::Api;
using odx::test::seed_session;
using odx::test::seed_user;
using odx::test::TestServer;
namespace fs = std::filesystem;

namespace {

// The eight signature bytes pass the .png check by themselves, so tests append anything to them
// and still have an acceptable PNG.
const std::string kPng("\x89PNG\r\n\x1a\n", 8);

// Each test builds its own Clinic, with one patient already created through the API. Its helpers
// act as the doctor unless told otherwise; for no login, or for a token outside the staff roles,
// tests go to api.call directly.
struct Clinic : test::Staffed {
  int64_t pid = 0;
  Clinic() : Staffed({}, "Dr ") {
    pid = api.call("POST", "/api/patients", Json{{"name", "Salma"}}, tok["owner"]).json()["id"];
  }
  test::Reply call(const std::string& m, const std::string& target, const std::optional<Json>& body = std::nullopt,
                   const std::string& role = "doctor") {
    return api.call(m, target, body, tok[role]);
  }
  std::string q() const { return "?patient=" + std::to_string(pid); }
  // Encodes the raw bytes correctly, so a refusal after upload() is about name, content, size or
  // role. Tests of malformed base64 must post data_b64 themselves.
  test::Reply upload(const std::string& name, const std::string& bytes, const std::string& role = "doctor") {
    return call("POST", "/api/attachments",
                Json{{"patient_id", pid}, {"filename", name}, {"data_b64", b64encode(bytes)}}, role);
  }
  // Looks at the tables directly, past the API, so tests can see stored forms and trashed rows
  // that the endpoints hide.
  Json db(const std::string& sql, const Params& p = {}) {
    auto c = s.core().db();
    return c->query(sql, p);
  }
  // Counts every directory entry, whatever its name, so a leftover partial file would show up too.
  // A folder that cannot be opened sets ec and counts as 0 instead of throwing.
  size_t files() {
    std::error_code ec;
    size_t n = 0;
    for (auto it = fs::directory_iterator(s.core().cfg.files_dir, ec); !ec && it != fs::directory_iterator(); ++it) ++n;
    return n;
  }
};

// Binary mode keeps the bytes exact for searching and for writing back. A file that cannot be
// opened gives an empty string, in which a search finds nothing, so a "not in clear" check needs
// proof that the file was there.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

}  // namespace

// A type is granted only when the extension and the leading bytes agree; either one alone gives
// nullopt, which callers treat as a refusal.
TEST(Chart, SniffMime) {
  // DICOM has a 128-byte preamble before its four-letter mark, so 132 bytes is the least that can
  // match. The case cut to 131 loses just the final M.
  std::string dicom(128, '\0');
  dicom += "DICM";
  // Samples with a NUL inside need an explicit length, because a plain literal stops at its first
  // zero byte: the .bmp sample arrives as the three bytes "BM6", while the WEBP one keeps all 16.
  struct Case {
    std::string ext, data;
    std::optional<std::string> mime;
  } cases[] = {
      {".png", kPng + "rest", "image/png"},
      {".png", "\xFF\xD8\xFF\xE0 jpeg", std::nullopt},  // a JPEG named .png
      {".png", kPng.substr(0, 7), std::nullopt},          // too short
      {".jpg", "\xFF\xD8\xFF\xE0", "image/jpeg"},
      {".jpeg", "\xFF\xD8\xFF", "image/jpeg"},
      {".jpg", kPng, std::nullopt},
      {".gif", "GIF89a..", "image/gif"},
      {".gif", "GIF87a", "image/gif"},
      {".gif", "GIF88a", std::nullopt},
      {".webp", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
      {".webp", std::string("RIFF\x10\0\0\0WAVE", 12), std::nullopt},
      {".webp", std::string("RIFF\x10\0\0\0WEB", 11), std::nullopt},  // too short
      {".bmp", "BM\x36\0", "image/bmp"},
      {".pdf", "%PDF-1.7\n", "application/pdf"},
      {".pdf", "%PDF", std::nullopt},
      {".dcm", dicom, "application/dicom"},
      {".dcm", dicom.substr(0, 131), std::nullopt},  // under 132 bytes
      {".dcm", std::string(128, '\0') + "DICX", std::nullopt},
      {".txt", "plain text", "text/plain"},
      {".txt", "\xD8\xB3\xD9\x86 \xF0\x9F\xA6\xB7", "text/plain"},  // Arabic and an emoji
      {".txt", std::string("a\0b", 3), std::nullopt},                  // NUL
      {".txt", "\xC3\x28", std::nullopt},                              // broken sequence
      {".txt", "\xC0\xAF", std::nullopt},                              // overlong
      {".txt", "\xED\xA0\x80", std::nullopt},                          // surrogate
      {".txt", "\xF4\x90\x80\x80", std::nullopt},                      // above U+10FFFF
      {".exe", "MZ", std::nullopt},
      {"", kPng, std::nullopt},
      {".PNG", kPng, std::nullopt},  // extensions arrive lower-cased by file_ext
  };
  // Prints the size and not the data, since most samples are binary.
  for (const auto& c : cases) EXPECT_EQ(sniff_mime(c.ext, c.data), c.mime) << c.ext << " " << c.data.size();
  // Only the last extension counts, and it comes back lower-cased with its dot; a name without a
  // dot gives an empty string, which no type matches.
  EXPECT_EQ(file_ext("X-Ray.PNG"), ".png");
  EXPECT_EQ(file_ext("archive.tar.GZ"), ".gz");
  EXPECT_EQ(file_ext("README"), "");
}

// The name is what follows the last slash of either kind, minus the characters that are not
// allowed, cut to 120 code points. If nothing is left it becomes "file".
TEST(Chart, CleanFilename) {
  std::string arabic = "\xD8\xA3\xD8\xB4\xD8\xB9\xD8\xA9";  // أشعة
  std::string alef = "\xD8\xA7";                            // ا, two bytes
  // Unwanted characters are removed, not replaced, so "x-ray<1>.png" closes up to "x-ray1.png". In
  // the invalid UTF-8 case 0xC3 announces a second byte, but the "n" after it is no continuation
  // and must survive.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"C:\\scans\\x-ray<1>.png", "x-ray1.png"},
      {"/etc/passwd", "passwd"},
      {"../../secret.txt", "secret.txt"},
      {"a/b\\c/d.pdf", "d.pdf"},
      {"dir/", "file"},
      {"", "file"},
      {"<>:\"|?*", "file"},
      {"scan 01_final-v2.jpg", "scan 01_final-v2.jpg"},
      {arabic + " \xD9\xA1\xD9\xA2.png", arabic + " \xD9\xA1\xD9\xA2.png"},  // Arabic-Indic digits stay
      {"r\xC3\xB6ntgen\xE2\x80\x8B.png", "r\xC3\xB6ntgen.png"},             // a zero-width space goes
      {"\xD8\xB9\xD9\x8E\xD9\x84\xD9\x8A.txt", "\xD8\xB9\xD9\x84\xD9\x8A.txt"},  // the vowel mark goes
      {"\xF0\x9F\xA6\xB7tooth.png", "tooth.png"},                              // emoji go
      {"bad\xFF\xC3name.txt", "badname.txt"},                                  // bytes that are not UTF-8
      {"line\r\nbreak\t.txt", "linebreak.txt"},
      {std::string(130, 'a'), std::string(120, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_filename(c.in), c.out) << c.in;
  // 130 Arabic letters: 120 of them, 240 bytes, never half a letter.
  std::string many;
  for (int i = 0; i < 130; ++i) many += alef;
  // The cut keeps the start of the name and gives the extension no special place: with 130 letters
  // in front, ".png" falls away entirely.
  std::string cut = clean_filename(many + ".png");
  EXPECT_EQ(cut.size(), 240u);
  EXPECT_EQ(cp_len(cut), 120u);
  // The one-byte "x" puts the letters at odd offsets. 120 code points are then 1 + 119 * 2 = 239
  // bytes, where a cut at 240 bytes would split a letter.
  EXPECT_EQ(clean_filename("x" + many), "x" + many.substr(0, 238));
  EXPECT_TRUE(is_alnum_cp(0x0661));   // Arabic-Indic one
  EXPECT_TRUE(is_alnum_cp(0x4E2D));   // a CJK ideograph
  EXPECT_FALSE(is_alnum_cp(0x060C));  // Arabic comma
  EXPECT_FALSE(is_alnum_cp(0x00A0));
}

// The header carries the name twice: a plain ASCII fallback, and the full name percent-encoded as
// UTF-8.
TEST(Chart, ContentDisposition) {
  // The fallback puts one underscore per character, not per byte: four Arabic letters, eight
  // bytes, give "____". Quotes and line breaks vanish from both forms, as they could end the
  // quoted value or the header line. A backslash becomes "_" in the first and %5C in the second.
  struct Case {
    std::string name, header;
  } cases[] = {
      {"x-ray1.png", "attachment; filename=\"x-ray1.png\"; filename*=UTF-8''x-ray1.png"},
      {"scan 1.pdf", "attachment; filename=\"scan 1.pdf\"; filename*=UTF-8''scan%201.pdf"},
      {"\xD8\xA3\xD8\xB4\xD8\xB9\xD8\xA9.png",
       "attachment; filename=\"____.png\"; filename*=UTF-8''%D8%A3%D8%B4%D8%B9%D8%A9.png"},
      {"a\"b\r\nc\\d.txt", "attachment; filename=\"abc_d.txt\"; filename*=UTF-8''abc%5Cd.txt"},
      {"", "attachment; filename=\"file\"; filename*=UTF-8''file"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_disposition(c.name), c.header);
}

TEST(Chart, StrictBase64AndUploadRefusals) {
  Clinic k;
  // data is Json, not a string, so that a number and a null can be sent too. Both are "bad file
  // data", while an empty string is valid base64 of nothing and gets its own error, "empty file".
  struct Case {
    Json data;
    std::string name;
    int status;
    std::string error;
  } cases[] = {
      {"iVBORw0KGgo=", "a.png", 200, ""},  // the PNG signature alone
      {"iVBORw0KGgo", "a.png", 400, "bad file data"},    // padding missing
      {"iVBORw0K Ggo=", "a.png", 400, "bad file data"},  // a blank
      {"iVBORw0KGgo=\n", "a.png", 400, "bad file data"},  // a line break
      {"iVBORw0KGgo-", "a.png", 400, "bad file data"},   // URL-safe alphabet
      {"iVBO=w0KGgo=", "a.png", 400, "bad file data"},   // padding inside
      {"iVBORw0KGgo===", "a.png", 400, "bad file data"},
      {"data:image/png;base64,iVBORw0KGgo=", "a.png", 400, "bad file data"},
      {42, "a.png", 400, "bad file data"},
      {Json(), "a.png", 400, "bad file data"},
      {"", "a.png", 400, "empty file"},
      {"/9j/4A==", "a.png", 400,
       "file type not allowed (images, PDF, DICOM, text only) or content does not match the extension"},
      {"/9j/4A==", "a.jpg", 200, ""},
      {"TVo=", "setup.exe", 400,
       "file type not allowed (images, PDF, DICOM, text only) or content does not match the extension"},
      {"YQBi", "notes.txt", 400,
       "file type not allowed (images, PDF, DICOM, text only) or content does not match the extension"},
  };
  for (const auto& c : cases) {
    auto r = k.call("POST", "/api/attachments", Json{{"patient_id", k.pid}, {"filename", c.name}, {"data_b64", c.data}});
    EXPECT_EQ(r.status, c.status) << c.data << r.body;
    // An accepted upload answers without an error field, so the text is compared for refusals
    // only.
    if (c.status != 200) {
      EXPECT_EQ(r.json()["error"], c.error) << c.data;
    }
  }
  EXPECT_EQ(k.files(), 2u);  // only the two accepted ones
  // The type the browser claims is not asked; the stored one is sniffed.
  auto rows = k.db("SELECT filename, mime, size FROM attachments ORDER BY id");
  // Stops here if a row is missing, since rows[1] is read next.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1]["mime"], "image/jpeg");
  // Eight base64 characters with two of padding are 6 - 2 = 4 bytes: the size recorded is that of
  // the decoded file, not of the text sent.
  EXPECT_EQ(rows[1]["size"], 4);
  // A patient that does not exist, or is trashed, gets nothing stored.
  for (Json p : {Json(999999), Json("x"), Json()}) {
    // The file itself is acceptable here, so the patient is the only reason to refuse. An unknown
    // id, a text and a null get the same answer.
    auto r = k.call("POST", "/api/attachments", Json{{"patient_id", p}, {"filename", "a.png"}, {"data_b64", "iVBORw0KGgo="}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json()["error"], "patient not found");
  }
  EXPECT_EQ(k.files(), 2u);
}

// Works at exactly the size limit, then one byte above it, to pin down that the limit itself is
// allowed.
TEST(Chart, BigUploadIsByteExactAndNeverInClear) {
  Clinic k;
  // A long, distinctive ASCII text that random bytes will not produce by chance, so finding it on
  // disk means content was written in clear.
  const std::string marker = "MARKER-od0n1x-7f3a9c-SECRET-XRAY";
  // A fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  std::string bytes = kPng;
  bytes.reserve(MAX_ATTACHMENT);
  while (bytes.size() + 8 <= MAX_ATTACHMENT) {
    uint64_t v = rng();
    bytes.append(reinterpret_cast<const char*>(&v), 8);
  }
  // Plants the marker at byte 1000 and then every 1 MiB, so that a single clear stretch in the
  // middle of the file is caught as well. Starting at 1000 leaves the PNG signature intact.
  for (size_t at = 1000; at + marker.size() < MAX_ATTACHMENT; at += 1 << 20) bytes.replace(at, marker.size(), marker);
  // The loop stops when fewer than eight bytes are missing; this fills what remains, and does
  // nothing if the limit is a multiple of eight.
  bytes.resize(MAX_ATTACHMENT, 'z');
  auto up = k.upload("\xD8\xA3\xD8\xB4\xD8\xB9\xD8\xA9 \xD8\xA8\xD8\xA7\xD9\x86\xD9\x88\xD8\xB1\xD8\xA7\xD9\x85\xD8\xA7.png", bytes);
  ASSERT_EQ(up.status, 200) << up.body;
  int64_t id = up.json()["id"];

  auto down = k.call("GET", "/api/attachments/" + std::to_string(id));
  ASSERT_EQ(down.status, 200);
  // EXPECT_TRUE on the comparison, because EXPECT_EQ would print both bodies, megabytes each, on a
  // mismatch.
  EXPECT_TRUE(down.body == bytes) << "download differs from the upload";
  EXPECT_EQ(down.header("content-type"), "image/png");
  EXPECT_EQ(down.header("content-length"), std::to_string(MAX_ATTACHMENT));
  // Tells the browser to keep to the content type sent and not to guess another from the bytes.
  EXPECT_EQ(down.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(down.header("content-disposition"),
            "attachment; filename=\"____ ________.png\"; filename*=UTF-8''%D8%A3%D8%B4%D8%B9%D8%A9%20"
            "%D8%A8%D8%A7%D9%86%D9%88%D8%B1%D8%A7%D9%85%D8%A7.png");
  // unsigned char matters: where plain char is signed, bytes from 0x80 up are negative and would
  // pass the comparison.
  for (unsigned char ch : down.head) EXPECT_LT(ch, 0x80) << "raw non-ASCII in the head";

  auto list = k.call("GET", "/api/attachments" + k.q()).json()["attachments"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["size"], static_cast<int64_t>(MAX_ATTACHMENT));
  EXPECT_EQ(list[0]["mime"], "image/png");

  // The content is in no file of the data folder in clear: not the files
  // folder, not the database, not its write-ahead log.
  std::vector<fs::path> looked;
  // Walks the data folder while the server is still running, so the write-ahead log is there to be
  // searched too.
  for (const auto& e : fs::recursive_directory_iterator(k.s.core().cfg.data_dir))
    if (e.is_regular_file()) {
      looked.push_back(e.path());
      EXPECT_EQ(slurp(e.path()).find(marker), std::string::npos) << e.path();
    }
  auto has = [&](const std::string& suffix) {
    return std::any_of(looked.begin(), looked.end(), [&](const fs::path& p) { return p.string().ends_with(suffix); });
  };
  // Proves that the walk really met the database and its log; without this the search above could
  // pass having read neither.
  EXPECT_TRUE(has("clinic.db"));
  EXPECT_TRUE(has("clinic.db-wal"));
  EXPECT_EQ(k.files(), 1u);

  // One byte over the limit: refused, and no new file.
  auto over = k.upload("big.png", bytes + "z");
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.json()["error"], "file too large (15MB max)");
  EXPECT_EQ(k.files(), 1u);
  EXPECT_EQ(k.db("SELECT id FROM attachments").size(), 1u);
}

TEST(Chart, DownloadFailuresAndDeletion) {
  Clinic k;
  int64_t a = k.upload("a.pdf", "%PDF-1.4 one").json()["id"];
  int64_t b = k.upload("b.txt", "second").json()["id"];
  // Looks up the on-disk path in the row, since the name kept there is separate from the uploaded
  // filename. It reads the row at each call, so it must be used before stored_name is overwritten
  // below.
  auto stored = [&](int64_t id) {
    return fs::path(k.s.core().cfg.files_dir) /
           k.db("SELECT stored_name FROM attachments WHERE id=?", {id})[0]["stored_name"].get<std::string>();
  };
  EXPECT_EQ(k.call("GET", "/api/attachments/" + std::to_string(a)).header("content-type"), "application/pdf");
  // A file not yet copied to this computer.
  fs::remove(stored(a));
  auto r = k.call("GET", "/api/attachments/" + std::to_string(a));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.json()["error"], "file not available on this device yet");
  // A damaged file is never sent as content; the incident is logged.
  std::string blob = slurp(stored(b));
  // Changes one byte in the middle and keeps the length. The test for 'A' guarantees a real
  // change: writing 'A' over an 'A' would leave the file undamaged.
  blob[blob.size() / 2] = blob[blob.size() / 2] == 'A' ? 'B' : 'A';
  test::write_file(stored(b).string(), blob);
  r = k.call("GET", "/api/attachments/" + std::to_string(b));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body.find("second"), std::string::npos);
  std::string log = slurp(fs::path(k.s.core().cfg.log_dir) / "errors.log");
  EXPECT_NE(log.find("cannot be decrypted"), std::string::npos) << log;
  // A row whose stored name tries to leave the files folder reads nothing outside it.
  {
    auto c = k.s.core().db();
    c->exec("UPDATE attachments SET stored_name='../clinic.db' WHERE id=?", {b});
    // The change must be committed before the request, or the server would still see the old name.
    c->commit();
  }
  EXPECT_EQ(k.call("GET", "/api/attachments/" + std::to_string(b)).status, 404);

  // The order matters: the same id succeeds once and then is gone. The file of this attachment was
  // already removed from disk above, so deletion must work without it.
  struct Del {
    std::string target;
    int status;
  } dels[] = {{"/api/attachments/" + std::to_string(a), 200},
              {"/api/attachments/" + std::to_string(a), 404},  // already deleted
              {"/api/attachments/999999", 404},
              {"/api/attachments/x", 404}};
  for (const auto& d : dels) {
    auto rr = k.call("DELETE", d.target);
    EXPECT_EQ(rr.status, d.status) << d.target << rr.body;
    if (d.status == 200) {
      // Compares the raw body, so the spaces after the colons and the comma are part of what is
      // checked.
      EXPECT_EQ(rr.body, "{\"ok\": true, \"soft_deleted\": true}");
    } else {
      EXPECT_EQ(rr.json()["error"], "not found");
    }
  }
  EXPECT_EQ(k.call("GET", "/api/attachments/" + std::to_string(a)).json()["error"], "not found");
  // The other attachment is still listed although its content can no longer be fetched: the list
  // comes from the rows and does not depend on the files.
  EXPECT_EQ(k.call("GET", "/api/attachments" + k.q()).json()["attachments"].size(), 1u);
  // Four requests, one entry: the three refused deletions leave no trace in the audit.
  EXPECT_EQ(k.db("SELECT COUNT(*) AS n FROM audit WHERE entity='attachments' AND action='soft_delete'")[0]["n"], 1);
}

// File and row must appear together or not at all. A file left without its row would be
// unreachable through the API.
TEST(Chart, FailedRowInsertLeavesNoFile) {
  Clinic k;
  {
    auto c = k.s.core().db();
    // The trigger lets the upload pass its checks and makes only the row insert fail, which valid
    // input could not provoke.
    c->exec_script("CREATE TRIGGER no_att BEFORE INSERT ON attachments BEGIN SELECT RAISE(ABORT, 'disk says no'); END;");
    c->commit();
  }
  auto r = k.upload("a.png", kPng + "x");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(k.files(), 0u);
  EXPECT_EQ(k.db("SELECT id FROM attachments").size(), 0u);
}

TEST(Chart, TeethAndTheirHistory) {
  Clinic k;
  // An empty q stands for this test's patient, so put() cannot send a request without a query; the
  // loop over bad patients therefore uses k.call.
  auto put = [&](const Json& body, const std::string& q = "") {
    return k.call("PUT", "/api/teeth" + (q.empty() ? k.q() : q), body);
  };
  EXPECT_EQ(put({{"tooth", "16"}, {"status", "filling"}, {"surfaces", {"occlusal", "mesial"}}}).status, 200);
  // The tooth is sent as a number this time and must land on the same tooth as the text "16",
  // giving a second history row and not a new tooth.
  EXPECT_EQ(put({{"tooth", 16}, {"status", "crown"}, {"surfaces", {"occlusal", "mesial"}}}).status, 200);
  auto hist = k.db("SELECT * FROM teeth_history WHERE tooth='16' ORDER BY id");
  ASSERT_EQ(hist.size(), 2u);
  // The first edit of a tooth has nothing before it, which is recorded as an empty string, not as
  // JSON. Code that parses old_value has to check for that.
  EXPECT_EQ(hist[0]["old_value"], "");
  EXPECT_EQ(hist[0]["new_value"], "{\"status\": \"filling\", \"surfaces\": [\"occlusal\", \"mesial\"]}");
  Json old = Json::parse(hist[1]["old_value"].get<std::string>());
  EXPECT_EQ(old["status"], "filling");
  // The two sides differ in form. old_value is the whole earlier row, where surfaces is a column
  // holding JSON text, so it parses to a string; in new_value surfaces is a real list.
  EXPECT_EQ(old["surfaces"], "[\"occlusal\", \"mesial\"]");
  EXPECT_EQ(old["tooth"], "16");

  // Absent and empty surfaces are an empty list; a status outside the seven is kept as sent.
  EXPECT_EQ(put({{"tooth", "21"}, {"status", "veneer"}, {"surfaces", ""}}).status, 200);
  EXPECT_EQ(put({{"tooth", "22"}}).status, 200);
  EXPECT_EQ(put({{"tooth", "23"}, {"status", "filling"}, {"surfaces", {"buccal", "buccal"}}}).status, 200);
  Json teeth = k.call("GET", "/api/teeth" + k.q()).json()["teeth"];
  // Keyed by tooth, so the checks do not depend on the order of the list.
  std::map<std::string, Json> by;
  for (const auto& t : teeth) by[t["tooth"]] = t;
  EXPECT_EQ(by["16"]["status"], "crown");
  EXPECT_EQ(by["21"]["status"], "veneer");
  EXPECT_EQ(by["21"]["surfaces"], "[]");
  EXPECT_EQ(by["22"]["status"], "healthy");
  // A surface sent twice is stored once.
  EXPECT_EQ(by["23"]["surfaces"], "[\"buccal\"]");

  // A blank, missing, overlong or non-scalar tooth shares one error with bad surfaces; a status of
  // the wrong type or length has its own. The cases naming a usable tooth use 11, so one query
  // afterwards shows that nothing was stored.
  struct Bad {
    Json body;
    std::string error;
  } bads[] = {
      {{{"tooth", "11"}, {"surfaces", {"top"}}}, "bad tooth/surfaces"},
      {{{"tooth", "11"}, {"surfaces", "occlusal"}}, "bad tooth/surfaces"},
      {{{"tooth", "11"}, {"surfaces", {{{"a", 1}}}}}, "bad tooth/surfaces"},
      {{{"tooth", ""}, {"status", "crown"}}, "bad tooth/surfaces"},
      {{{"tooth", "   "}}, "bad tooth/surfaces"},
      {{{"status", "crown"}}, "bad tooth/surfaces"},
      {{{"tooth", {1}}}, "bad tooth/surfaces"},
      {{{"tooth", std::string(50, '1')}}, "bad tooth/surfaces"},
      {{{"tooth", "11"}, {"status", 3}}, "bad status"},
      {{{"tooth", "11"}, {"status", std::string(500, 'x')}}, "bad status"},
  };
  for (const auto& b : bads) {
    auto r = put(b.body);
    EXPECT_EQ(r.status, 400) << b.body;
    EXPECT_EQ(r.json()["error"], b.error) << b.body;
  }
  for (std::string q : {"?patient=999999", "?patient=x", ""}) {
    auto r = k.call("PUT", "/api/teeth" + q, Json{{"tooth", "11"}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json()["error"], "patient not found");
  }
  EXPECT_EQ(k.db("SELECT * FROM teeth WHERE tooth='11'").size(), 0u);
  // Two edits of tooth 16 and one each of 21, 22 and 23 make five; the refused requests add no
  // history.
  EXPECT_EQ(k.db("SELECT * FROM teeth_history").size(), 5u);
  // The audit's entity_id holds the tooth, so the patient can only be found in the detail text.
  EXPECT_EQ(k.db("SELECT * FROM audit WHERE action='teeth_update' AND entity_id='16' AND detail=?",
                 {"patient " + std::to_string(k.pid)}).size(), 2u);
  // The chart of a patient that does not exist is simply empty.
  EXPECT_EQ(k.call("GET", "/api/teeth?patient=999999").json()["teeth"].size(), 0u);
}

// Reading the old state and writing the new one must be one step. If two edits read the same old
// row, both would record the same old_value and the chain would break.
TEST(Chart, SimultaneousEditsOfOneToothChainTheirHistory) {
  Clinic k;
  const char* statuses[] = {"filling", "root", "crown", "needs", "implant", "extracted"};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        // The offset makes the threads start on different statuses, thread 0 with "filling" and
        // thread 1 with "root", and move on at every step, so a lost edit is likely to show as a
        // mismatch.
        auto r = k.call("PUT", "/api/teeth" + k.q(), Json{{"tooth", "36"}, {"status", statuses[(t + i) % 6]}});
        EXPECT_EQ(r.status, 200) << r.body;
      }
    });
  for (auto& th : threads) th.join();
  auto hist = k.db("SELECT old_value, new_value FROM teeth_history WHERE tooth='36' ORDER BY id");
  // Six threads with five edits each: every accepted edit has its own history row.
  ASSERT_EQ(hist.size(), 30u);
  EXPECT_EQ(hist[0]["old_value"], "");
  // Whatever order the threads ran in, each old status must be the new one of the row before.
  for (size_t i = 1; i < hist.size(); ++i) {
    Json prev = Json::parse(hist[i - 1]["new_value"].get<std::string>());
    Json old = Json::parse(hist[i]["old_value"].get<std::string>());
    EXPECT_EQ(old["status"], prev["status"]) << "gap at " << i;
  }
  Json last = Json::parse(hist.back()["new_value"].get<std::string>());
  // Closes the chain at its end: the current chart must show what the last history row says.
  EXPECT_EQ(k.call("GET", "/api/teeth" + k.q()).json()["teeth"][0]["status"], last["status"]);
}

TEST(Chart, RecordsAreEncryptedAtRestAndReadInClear) {
  Clinic k;
  // Arabic text checks the round trip through encryption, and the ASCII tail is what the database
  // file is searched for.
  std::string secret = "\xD8\xAE\xD8\xB1\xD8\xA7\xD8\xAC secret-abscess-41";
  auto r = k.call("POST", "/api/records",
                  Json{{"patient_id", k.pid}, {"kind", "prescription"}, {"text", secret}, {"med", "Amoxicillin 500"},
                       {"dose", "1x3"}, {"instructions", "after meals-xyz"}});
  ASSERT_EQ(r.status, 200) << r.body;
  int64_t id = r.json()["id"];
  int64_t note = k.call("POST", "/api/records", Json{{"patient_id", k.pid}, {"kind", "note"}}).json()["id"];

  auto row = k.db("SELECT * FROM records WHERE id=?", {id})[0];
  // The prefix marks an encrypted value. Text and instructions carry it, while med is stored
  // readable.
  EXPECT_TRUE(row["text"].get<std::string>().starts_with("enc2:"));
  EXPECT_TRUE(row["instructions"].get<std::string>().starts_with("enc2:"));
  EXPECT_EQ(row["med"], "Amoxicillin 500");
  {
    auto c = k.s.core().db();
    // Moves the pages of the write-ahead log into the main file. Without it the new row might
    // still be only in the log, and searching the database file would prove nothing.
    c->exec_script("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  std::string file = slurp(k.s.core().cfg.db_path);
  EXPECT_EQ(file.find("secret-abscess-41"), std::string::npos);
  EXPECT_EQ(file.find("after meals-xyz"), std::string::npos);

  Json list = k.call("GET", "/api/records" + k.q()).json()["records"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], note);  // newest first
  // The note was sent without a text, which reads back as an empty string and not as null.
  EXPECT_EQ(list[0]["text"], "");
  EXPECT_EQ(list[1]["text"], secret);
  EXPECT_EQ(list[1]["instructions"], "after meals-xyz");
  EXPECT_EQ(list[1]["author"], "Dr doctor");

  // Only the fields sent are changed; instructions and kind are checked below to have kept their
  // values. The edited text must be encrypted again.
  EXPECT_EQ(k.call("PUT", "/api/records/" + std::to_string(id), Json{{"text", "edited"}, {"dose", "2x1"}}).status, 200);
  row = k.db("SELECT * FROM records WHERE id=?", {id})[0];
  EXPECT_TRUE(row["text"].get<std::string>().starts_with("enc2:"));
  list = k.call("GET", "/api/records" + k.q()).json()["records"];
  EXPECT_EQ(list[1]["text"], "edited");
  EXPECT_EQ(list[1]["dose"], "2x1");
  EXPECT_EQ(list[1]["instructions"], "after meals-xyz");
  EXPECT_EQ(list[1]["kind"], "prescription");

  // These run in order and build on each other: the note is deleted, then a second deletion and an
  // edit of it both find nothing.
  struct Bad {
    std::string method, target;
    Json body;
    int status;
    std::string error;
  } bads[] = {
      {"POST", "/api/records", {{"patient_id", k.pid}, {"kind", "letter"}}, 400, "bad kind"},
      {"POST", "/api/records", {{"patient_id", k.pid}}, 400, "bad kind"},
      {"POST", "/api/records", {{"patient_id", 999999}, {"kind", "note"}}, 400, "patient not found"},
      {"POST", "/api/records", {{"patient_id", k.pid}, {"kind", "note"}, {"text", 5}}, 400, "text must be text"},
      {"PUT", "/api/records/" + std::to_string(id), {{"kind", "letter"}}, 400, "bad kind"},
      {"PUT", "/api/records/999999", {{"text", "x"}}, 404, "record not found"},
      {"PUT", "/api/records/abc", {{"text", "x"}}, 404, "record not found"},
      {"DELETE", "/api/records/" + std::to_string(note), Json(), 200, ""},
      {"DELETE", "/api/records/" + std::to_string(note), Json(), 404, "not found"},
      {"PUT", "/api/records/" + std::to_string(note), {{"text", "x"}}, 404, "record not found"},
      {"DELETE", "/api/records/999999", Json(), 404, "not found"},
  };
  for (const auto& b : bads) {
    // A null body stands for a request without any body, as the deletions send it.
    auto rr = k.call(b.method, b.target, b.body.is_null() ? std::nullopt : std::optional<Json>(b.body));
    EXPECT_EQ(rr.status, b.status) << b.method << " " << b.target << " " << rr.body;
    if (b.status != 200) {
      EXPECT_EQ(rr.json()["error"], b.error) << b.target;
    }
  }
  // Both rows are still in the table while the list shows one: a deleted record is hidden, not
  // erased.
  EXPECT_EQ(k.db("SELECT COUNT(*) AS n FROM records WHERE patient_id=?", {k.pid})[0]["n"], 2);
  EXPECT_EQ(k.call("GET", "/api/records" + k.q()).json()["records"].size(), 1u);
  // The path exists for PUT and DELETE, so another method is refused with 405 and not 404.
  EXPECT_EQ(k.call("POST", "/api/records/1", Json::object()).status, 405);
}

TEST(Chart, WhoReadsAndWrites) {
  Clinic k;
  int64_t att = k.upload("a.txt", "hello", "owner").json()["id"];
  int64_t rec = k.call("POST", "/api/records", Json{{"patient_id", k.pid}, {"kind", "note"}, {"text", "x"}}, "owner")
                    .json()["id"];
  // One row per role: GET teeth, PUT teeth, GET records, POST records,
  // GET attachments, download, POST attachments, DELETE attachments.
  struct Row {
    std::string role;
    std::array<int, 8> want;
  } rows[] = {
      {"owner", {200, 200, 200, 200, 200, 200, 200, 200}},
      {"doctor", {200, 200, 200, 200, 200, 200, 200, 200}},
      {"branch_manager", {200, 200, 200, 200, 200, 200, 200, 200}},
      {"receptionist", {403, 403, 403, 403, 403, 403, 200, 202}},  // the deletion waits for approval
      {"assistant", {403, 403, 403, 403, 403, 403, 403, 403}},
      {"accountant", {403, 403, 403, 403, 403, 403, 403, 403}},
  };
  // The last column deletes a file, so each role gets a fresh one; the shared attachment has to
  // survive for the download column of the later roles.
  for (const auto& r : rows) {
    int64_t mine = k.upload("m.txt", "mine", "owner").json()["id"];
    // A braced list is evaluated from left to right, so the calls run in the order of the columns.
    std::array<int, 8> got = {
        k.call("GET", "/api/teeth" + k.q(), std::nullopt, r.role).status,
        k.call("PUT", "/api/teeth" + k.q(), Json{{"tooth", "11"}, {"status", "needs"}}, r.role).status,
        k.call("GET", "/api/records" + k.q(), std::nullopt, r.role).status,
        k.call("POST", "/api/records", Json{{"patient_id", k.pid}, {"kind", "note"}}, r.role).status,
        k.call("GET", "/api/attachments" + k.q(), std::nullopt, r.role).status,
        k.call("GET", "/api/attachments/" + std::to_string(att), std::nullopt, r.role).status,
        k.upload("b.txt", "b", r.role).status,
        k.call("DELETE", "/api/attachments/" + std::to_string(mine), std::nullopt, r.role).status,
    };
    EXPECT_EQ(got, r.want) << r.role;
  }
  // Reception sees neither the record text nor the chart; no login sees nothing.
  auto rr = k.call("GET", "/api/records" + k.q(), std::nullopt, "receptionist");
  EXPECT_EQ(rr.json()["error"], "permission denied: clinical.read");
  // Searched with its quotes, because a bare x could be part of any word in the answer.
  EXPECT_EQ(rr.body.find("\"x\""), std::string::npos);
  // Without a token the answer is 401, as nobody is identified; 403 is for a known user who lacks
  // the right.
  EXPECT_EQ(k.api.call("GET", "/api/records" + k.q()).status, 401);
  EXPECT_EQ(k.api.call("GET", "/api/attachments/" + std::to_string(att)).status, 401);
  // clinical.read without patients.medical still may not read the records.
  int64_t u = seed_user(k.s.core(), "u_clin", "assistant", "pass-1234", Json{{"perms_allow", "[\"clinical.read\"]"}});
  std::string tk = seed_session(k.s.core(), u);
  EXPECT_EQ(k.api.call("GET", "/api/teeth" + k.q(), std::nullopt, tk).status, 200);
  auto denied = k.api.call("GET", "/api/records" + k.q(), std::nullopt, tk);
  EXPECT_EQ(denied.status, 403);
  // The error names the permission that is missing, which shows that the first one was accepted
  // and the second one stopped the request.
  EXPECT_EQ(denied.json()["error"], "permission denied: patients.medical");
  EXPECT_EQ(k.call("DELETE", "/api/records/" + std::to_string(rec), std::nullopt, "receptionist").status, 403);
}
