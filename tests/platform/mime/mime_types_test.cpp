/*
 * Checks how a file name is turned into a content type, first from the built-in list alone and
 * then with database files added. Each test builds a table of types, from nothing or from a list
 * of paths, and hands it to one shared helper with rows of names and expected answers. An empty
 * answer stands for an unknown type. The database tests write their own small files into a
 * temporary directory, so their results depend on the order of the paths and on the text written,
 * not on the host.
 */
#include "platform/mime/mime_types.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/test_support.hpp"

namespace {

using platform::MimeTypes;

struct Case {
  // Owned, because some rows join their name at run time; the expected type can be a view since
  // the rows give it as a literal.
  std::string name;
  std::string_view expected;
};

// Looks up each row in turn with a non-fatal check, so one wrong row doesn't hide the ones after
// it.
void expect_types(const MimeTypes& types, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // All rows fail at the same source line, so the trace is what tells which name was looked up.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(types.by_name(c.name), c.expected);
  }
}

TEST(MimeTypes, BuiltInWebTypes) {
  const MimeTypes types;
  // The text types carry a charset, JavaScript included, while JSON and SVG are expected without
  // one although they are text too.
  expect_types(types, {
                          {"index.html", "text/html; charset=utf-8"},
                          {"index.htm", "text/html; charset=utf-8"},
                          {"style.css", "text/css; charset=utf-8"},
                          {"app.js", "text/javascript; charset=utf-8"},
                          {"module.mjs", "text/javascript; charset=utf-8"},
                          {"data.json", "application/json"},
                          {"logo.svg", "image/svg+xml"},
                          {"a.png", "image/png"},
                          {"a.jpg", "image/jpeg"},
                          {"a.jpeg", "image/jpeg"},
                          {"a.gif", "image/gif"},
                          {"a.webp", "image/webp"},
                          {"a.avif", "image/avif"},
                          {"favicon.ico", "image/x-icon"},
                          {"app.wasm", "application/wasm"},
                          {"doc.pdf", "application/pdf"},
                          {"feed.xml", "text/xml; charset=utf-8"},
                          {"notes.txt", "text/plain; charset=utf-8"},
                          {"font.woff", "font/woff"},
                          {"font.woff2", "font/woff2"},
                      });
  // With no paths given nothing is read, so the answers above can't have come from a file.
  EXPECT_TRUE(types.files_read().empty());
}

TEST(MimeTypes, ExtensionOfTheLastSegment) {
  const MimeTypes types;
  // The name is cut at its last slash before a dot is looked for: "style.css/" leaves an empty
  // segment and so no type, while "dir/.html" leaves ".html", which is found.
  expect_types(types, {
                          {"", ""},
                          {"README", ""},
                          {"style.css/", ""},
                          {"/docs/", ""},
                          {"file.", ""},
                          {"archive.unknownext", ""},
                          // A dot in a directory name is no extension.
                          {"v1.2/README", ""},
                          {"/static.d/app.js", "text/javascript; charset=utf-8"},
                          // A dot file's whole name counts as its extension.
                          {".bashrc", ""},
                          {"dir/.html", "text/html; charset=utf-8"},
                          // Only the last extension counts.
                          {"a.tar.gz", "application/gzip"},
                          {"page.html.bak", ""},
                          // Case does not matter.
                          {"INDEX.HTML", "text/html; charset=utf-8"},
                          {"Photo.JpEg", "image/jpeg"},
                          {"/A/B.CSS", "text/css; charset=utf-8"},
                          // An overlong extension is never known.
                          {"x." + std::string(40, 'a'), ""},
                      });
}

TEST(MimeTypes, LoadsDatabaseFiles) {
  test_support::TempDir dir;
  // Mixes tabs, runs of blanks, a blank line, comments and a type without extensions. DEMO3 is in
  // capitals here but is looked up as "a.demo3", so case must not matter on the file's side
  // either.
  const std::string first = dir.write("mime.types",
                                      "# A comment line\n"
                                      "\n"
                                      "application/x-demo\t\tdemo demo2  DEMO3\n"
                                      "text/x-notes notes   # trailing comment\n"
                                      "text/html html htm shtml\n"
                                      "image/png png\n"
                                      "application/x-nothing\n"
                                      "   \t  \n"
                                      "#application/x-hidden hidden\n"
                                      "application/x-first shared\n");
  // The first line ends in CRLF, so "second" is found only if the carriage return is not taken as
  // part of the extension. Both "shared" and "demo" are already named by the first file.
  const std::string second = dir.write("other/mime.types",
                                       "application/x-second shared second\r\n"
                                       "video/x-late demo\n");
  const std::string missing = dir.path() + "/absent.types";
  // The absent file and the directory must be passed over without an error and without stopping
  // the files after them. The order counts: with the two files swapped, "a.shared" would give
  // application/x-second.
  const MimeTypes types({missing, first, dir.path(), second});

  // Lists just the paths that were really read, in the order given.
  EXPECT_EQ(types.files_read(), (std::vector<std::string>{first, second}));
  expect_types(types, {
                          {"a.demo", "application/x-demo"},
                          {"a.demo2", "application/x-demo"},
                          {"a.demo3", "application/x-demo"},
                          {"a.NOTES", "text/x-notes; charset=utf-8"},
                          {"shell.shtml", "text/html; charset=utf-8"},
                          // The built-in list wins over the files.
                          {"index.html", "text/html; charset=utf-8"},
                          {"a.png", "image/png"},
                          // Among files, the first one to name an extension wins.
                          {"a.shared", "application/x-first"},
                          {"a.second", "application/x-second"},
                          {"a.hidden", ""},
                      });
}

TEST(MimeTypes, DatabaseEdgeCases) {
  test_support::TempDir dir;
  // With its dot this makes 32 bytes, the longest that is still found; the next one makes 33 and
  // is not, though the same line of the file names both.
  const std::string ext31(31, 'x');
  const std::string ext32(32, 'y');
  // The type in capitals is expected back in lower case with a charset added, as for other text
  // types.
  const std::string file = dir.write("mime.types",
                                     "text/x-latin;charset=iso-8859-1 latin\n"
                                     "TEXT/X-Upper upper\n"
                                     "noslash nothing\n"
                                     "application/x-long " +
                                         ext31 + " " + ext32 + "\n");
  const MimeTypes types({file});
  expect_types(types, {
                          // A charset that the type names stays.
                          {"a.latin", "text/x-latin;charset=iso-8859-1"},
                          {"a.upper", "text/x-upper; charset=utf-8"},
                          // A first word that is no type makes no entry.
                          {"a.nothing", ""},
                          // Extensions up to 32 bytes with the dot are looked up.
                          {"a." + ext31, "application/x-long"},
                          {"a." + ext32, ""},
                      });
}

TEST(MimeTypes, HostDatabasesAreTheUsualPaths) {
  // The order is compared as well, since an earlier file wins over a later one.
  EXPECT_EQ(MimeTypes::host_databases(),
            (std::vector<std::string>{"/etc/mime.types", "/etc/apache2/mime.types", "/etc/httpd/conf/mime.types"}));
  // Reading the host's own files keeps the built-in rows in place.
  const MimeTypes types(MimeTypes::host_databases());
  // Only built-in names are checked, as the answer for others would vary with the host's files;
  // these hold even where none of the files exist.
  EXPECT_EQ(types.by_name("x.html"), "text/html; charset=utf-8");
  EXPECT_EQ(types.by_name("x.js"), "text/javascript; charset=utf-8");
}

}  // namespace
