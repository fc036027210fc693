// The multipart form: a table of bodies, each fed in every piece size
// from one byte up, so that every delimiter and header line is split at every
// offset; then the allowances, the part and header-line bounds, and the
// temporary files.
#include "web/serve/multipart.hpp"

#include "support/form.hpp"
#include "support/memory.hpp"
#include "support/testing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using testing_support::PieceBody;
using testing_support::TempDir;

// The body is not part of the request here; callers hand it to the parser beside it. An empty
// contentType adds no header at all, which is how ContentTypeFailures makes its first case, a
// request without a Content-Type.
web::Request formRequest(std::string_view contentType, std::string_view query = {}) {
    web::Request req;
    if (!contentType.empty()) req.headers.add("Content-Type", contentType);
    req.rawQuery = std::string(query);
    return req;
}

// Failures come back as text in angle brackets, so a file that cannot be opened or read shows up
// as a plain mismatch in the caller's comparison. Each call opens the part anew and reads from its
// start, so a part can be read more than once.
std::string contentOf(const web::FilePart& f) {
    auto c = f.open();
    if (!c) return "<open failed: " + c.error() + ">";
    std::string out;
    char buf[7]; // small on purpose: reads cross the in-memory pieces
    for (;;) {
        auto n = c->read(buf, sizeof buf);
        if (!n) return "<read failed: " + n.error() + ">";
        // A count of zero is the end of the content, not an error; without this exit the loop
        // would never finish.
        if (*n == 0) break;
        out.append(buf, *n);
    }
    return out;
}

// The form as one line: plain values "name=value", file parts
// "name[filename]=content", joined by "|".
std::string render(const web::Form& form) {
    std::string out;
    // Looking at `out` is enough to find the first entry: every entry adds at least an "=", so
    // `out` is no longer empty after it, even when name and value are.
    auto sep = [&] {
        if (!out.empty()) out.push_back('|');
    };
    for (const auto& [k, v] : form.values) {
        sep();
        out.append(k).append("=").append(v);
    }
    // Files come after all values, whatever their order in the body. A body with a file, then v,
    // then another file renders as "v=...|file...|file...", and the expected texts in bodyCases()
    // are written that way. The query values are not rendered.
    for (const auto& f : form.files) {
        sep();
        out.append(f.name).append("[").append(f.filename).append("]=").append(contentOf(f));
    }
    return out;
}

// Parses `body` in reads of `piece` bytes and returns text that no longer needs the form: the
// files are read by render() before the form, and any temporary file with it, goes at the return.
// The boundary is put into the header unquoted, so it must be a plain token.
std::string parseAll(std::string_view body, std::size_t piece, const web::FormLimits& limits = {},
                     std::string_view query = {}, const std::string& boundary = "B0und") {
    PieceBody b(body, piece);
    auto req = formRequest("multipart/form-data; boundary=" + boundary, query);
    auto form = web::parseMultipartForm(req, b, limits);
    return form ? render(*form) : "error: " + form.error();
}

// Ends its own header line but not the header block. A body adds further header lines right after
// it, or a lone "\r\n" to start the content.
const std::string kFileHead = "Content-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n";

// `query` stands last and has a default, so that rows without a query string can leave it out.
struct BodyCase {
    std::string what;
    std::string body;
    std::string form; // render() of the result, or "error: " and the text
    std::string query = {};
};

std::vector<BodyCase> bodyCases() {
    // The length is passed because the first byte is zero: built from the bare literal, the string
    // would end there and be empty. The rest holds line breaks followed by beginnings of the
    // delimiter that break off before the "d".
    const std::string bin("\0\r\n-\r\n--B0un\r\n--B0unx\xff", 21);
    // Some expected texts show an order of steps. The encoded name "na%C3%AFve%20%2F.txt" becomes
    // ".txt" because it is decoded first and then cut after its last slash, while "dir/" gives
    // "dir" and "///" gives "/". A part with an empty filename counts as a plain value. In the
    // quoted-printable row "=" at a line end joins the lines, blanks before a line end go, and the
    // invalid "=zz" stays as it is.
    return {
        {"one file",
         "--B0und\r\n" + kFileHead + "Content-Type: text/plain\r\n\r\nhello\r\n--B0und--\r\n", "file[a.txt]=hello"},
        {"files and values in order",
         "--B0und\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhi there\r\n"
         "--B0und\r\n" + kFileHead + "\r\nfirst\r\n"
         "--B0und\r\nContent-Disposition: form-data; name=\"file\"; filename=\"b.bin\"\r\n\r\n" + bin + "\r\n"
         "--B0und\r\nContent-Disposition: form-data; name=\"other\"; filename=\"c\"\r\n\r\nthird\r\n--B0und--",
         "note=hi there|file[a.txt]=first|file[b.bin]=" + bin + "|other[c]=third"},
        {"unquoted parameters, any letter case",
         "--B0und\r\ncontent-disposition: Form-Data; NAME=file; FileName=x.txt\r\n\r\nabc\r\n--B0und--\r\n",
         "file[x.txt]=abc"},
        {"quoted strings: escapes, blanks, semicolons, raw UTF-8",
         "--B0und\r\nContent-Disposition: form-data ; name=\"file\" ;filename=\"a \\\"q\\\" \\\\ ; b\xc3\xa9.txt\"\r\n\r\n"
         "x\r\n--B0und--\r\n",
         "file[a \"q\" \\ ; b\xc3\xa9.txt]=x"},
        {"backslashes stay whole, slashes cut",
         "--B0und\r\nContent-Disposition: form-data; name=\"file\"; filename=\"C:\\dir\\a.txt\"\r\n\r\n1\r\n"
         "--B0und\r\nContent-Disposition: form-data; name=\"file\"; filename=\"../up/b.txt\"\r\n\r\n2\r\n"
         "--B0und\r\nContent-Disposition: form-data; name=\"file\"; filename=\"dir/\"\r\n\r\n3\r\n"
         "--B0und\r\nContent-Disposition: form-data; name=\"file\"; filename=\"///\"\r\n\r\n4\r\n--B0und--\r\n",
         "file[C:\\dir\\a.txt]=1|file[b.txt]=2|file[dir]=3|file[/]=4"},
        {"encoded file name wins over the plain one",
         "--B0und\r\nContent-Disposition: form-data; name=\"file\"; filename=\"plain.txt\"; "
         "filename*=UTF-8''na%C3%AFve%20%2F.txt\r\n\r\nq\r\n"
         "--B0und\r\nContent-Disposition: form-data; name=\"file\"; filename*0*=iso-8859-1''caf%E9; "
         "filename*1=\".txt\"\r\n\r\nr\r\n--B0und--\r\n",
         "file[.txt]=q|file[caf\xc3\xa9.txt]=r"},
        {"quoted-printable decoded, other codings kept",
         "--B0und\r\n" + kFileHead + "Content-Transfer-Encoding: Quoted-Printable\r\n\r\n"
         "caf=C3=A9 =\r\nsoft  \r\nline=3D =zz=\r\n\r\n"
         "--B0und\r\nContent-Disposition: form-data; name=\"v\"\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
         "a=3Db\r\n"
         "--B0und\r\n" + kFileHead + "Content-Transfer-Encoding: base64\r\n\r\naGk=\r\n--B0und--\r\n",
         "v=a=b|file[a.txt]=caf\xc3\xa9 soft\r\nline= =zz|file[a.txt]=aGk="},
        {"preamble and epilogue ignored",
         "this is the preamble --B0und, not at a line start\r\n--B0und\r\n" + kFileHead +
         "\r\nbody\r\n--B0und--\r\nepilogue\r\n--B0und\r\n" + kFileHead + "\r\nignored\r\n",
         "file[a.txt]=body"},
        {"bare LF line ends and padding after the boundary",
         "--B0und \t\n" + std::string("Content-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\n\n") +
         "one\ntwo\n--B0und\t\n" + "Content-Disposition: form-data; name=\"file\"; filename=\"b\"\r\n\r\nthree\n--B0und--",
         "file[a.txt]=one\ntwo|file[b]=three"},
        {"near-delimiters are content",
         "--B0und\r\n" + kFileHead + "\r\n--B0und\r\n-B0und\n-\r\r\n--B0un\r\n--\r\nx--B0und\r\r\n--B0und--\r\n",
         "file[a.txt]=--B0und\r\n-B0und\n-\r\r\n--B0un\r\n--\r\nx--B0und\r"},
        {"empty files and values",
         "--B0und\r\n" + kFileHead + "\r\n\r\n--B0und\r\nContent-Disposition: form-data; name=\"v\"\r\n\r\n\r\n--B0und--\r\n",
         "v=|file[a.txt]="},
        {"parts skipped: no disposition, other disposition, no or empty name, unparsable",
         "--B0und\r\nContent-Type: text/plain\r\n\r\nnone\r\n"
         "--B0und\r\nContent-Disposition: attachment; name=\"file\"; filename=\"x\"\r\n\r\natt\r\n"
         "--B0und\r\nContent-Disposition: form-data; filename=\"x\"\r\n\r\nnoname\r\n"
         "--B0und\r\nContent-Disposition: form-data; name=\"\"; filename=\"x\"\r\n\r\nempty\r\n"
         "--B0und\r\nContent-Disposition: form-data; name=\"file; filename=\"x\r\n\r\nbroken\r\n"
         "--B0und\r\nContent-Disposition: form-data; name=\"file\"; filename=\"\"\r\n\r\nplain\r\n--B0und--\r\n",
         "file=plain"},
        {"folded header line",
         "--B0und\r\nContent-Disposition: form-data;\r\n name=\"file\";\r\n\tfilename=\"f.txt\"\r\n\r\nz\r\n--B0und--\r\n",
         "file[f.txt]=z"},
        {"query string kept beside the form",
         "--B0und\r\n" + kFileHead + "\r\nq\r\n--B0und--\r\n", "file[a.txt]=q", "x=1&y=%41"},

        {"no closing delimiter", "--B0und\r\n" + kFileHead + "\r\nhello", "error: multipart: unexpected end of body"},
        {"ends after the boundary", "--B0und\r\n" + kFileHead + "\r\nhello\r\n--B0und",
         "error: multipart: unexpected end of body"},
        {"ends in the headers", "--B0und\r\nContent-Disposition: form-data; name=\"file\"",
         "error: multipart: unexpected end of body"},
        {"no delimiter at all", "just text\r\n", "error: multipart: unexpected end of body"},
        {"empty body", "", "error: multipart: unexpected end of body"},
        {"header line without a colon", "--B0und\r\n" + kFileHead + "no colon here\r\n\r\nx\r\n--B0und--\r\n",
         "error: multipart: malformed part header line"},
        {"fold before any header", "--B0und\r\n folded\r\n" + kFileHead + "\r\nx\r\n--B0und--\r\n",
         "error: multipart: malformed part header line"},
        {"junk after a boundary", "--B0und\r\n" + kFileHead + "\r\nx\r\n--B0und junk\r\n\r\n--B0und--\r\n",
         "error: multipart: malformed boundary line"},
        {"boundary run on", "--B0undary\r\n" + kFileHead + "\r\nx\r\n--B0und--\r\n",
         "error: multipart: malformed boundary line"},
        {"semicolon in the query", "--B0und\r\n" + kFileHead + "\r\nq\r\n--B0und--\r\n",
         "error: invalid semicolon separator in query", "a=1;b=2"},
        {"bad escape in the query", "--B0und\r\n" + kFileHead + "\r\nq\r\n--B0und--\r\n",
         "error: invalid URL escape \"%zz\"", "a=%zz"},
        {"a broken body wins over a bad query", "--B0und\r\n" + kFileHead + "\r\nq",
         "error: multipart: unexpected end of body", "a;b"},
    };
}

TEST(MultipartForm, EveryPieceSize) {
    for (const auto& c : bodyCases()) {
        // The last size is one more than the body, so that one read could take it whole. An empty
        // body still gets one round, with a piece of 1. The work grows with the square of the
        // body's length, so rows should stay short.
        for (std::size_t piece = 1; piece <= c.body.size() + 1; ++piece) {
            // The assertion ends the test at the first mismatch, since a row that fails at one
            // size would often fail at many others and bury the message.
            ASSERT_EQ(parseAll(c.body, piece, {}, c.query), c.form) << c.what << ", pieces of " << piece;
        }
    }
}

// render() leaves the query out, so the table can only show that a good query does no harm. This
// test looks at the parsed query itself.
TEST(MultipartForm, QueryValuesGoWithTheForm) {
    const std::string body = "--B0und\r\n" + kFileHead + "\r\nq\r\n--B0und--\r\n";
    PieceBody b(body, 1 << 20);
    auto req = formRequest("multipart/form-data; boundary=B0und", "x=1&y=%41+b");
    auto form = web::parseMultipartForm(req, b);
    ASSERT_TRUE(form) << form.error();
    // "%41+b" goes through both decodings: %41 is "A" and the plus is a blank, which gives "A b".
    EXPECT_EQ(web::queryValue(form->query, "y"), "A b");
    // x and y must not turn up among the form's own values; the two sets stay apart.
    EXPECT_TRUE(form->values.empty());
}

// A header that does not parse counts as not multipart, even when its type is right: a parameter
// without a value, an open quote or a second boundary all give the first message. The second
// message is for a well-formed multipart/form-data header whose boundary is absent or empty.
TEST(MultipartForm, ContentTypeFailures) {
    const std::string body = "--B0und\r\n" + kFileHead + "\r\nq\r\n--B0und--\r\n";
    const std::string notMultipart = "request Content-Type isn't multipart/form-data";
    const std::string noBoundary = "no multipart boundary param in Content-Type";
    // An empty expected text means that the parse succeeds, as in the last two rows: letter case,
    // quotes and a trailing semicolon do not matter.
    const std::pair<std::string, std::string> cases[] = {
        {"", notMultipart},
        {"text/plain", notMultipart},
        {"multipart/mixed; boundary=B0und", notMultipart},
        {"multipart/form-data; boundary", notMultipart},
        {"multipart/form-data; boundary=\"B0und", notMultipart},
        {"multipart/form-data boundary=B0und", notMultipart},
        {"multipart/form-data; boundary=a; boundary=b", notMultipart},
        {"multipart/form-data", noBoundary},
        {"multipart/form-data; charset=utf-8", noBoundary},
        {"multipart/form-data; boundary=\"\"", noBoundary},
        {"Multipart/Form-Data; Boundary=\"B0und\"", ""},
        {"multipart/form-data;boundary=B0und;", ""},
    };
    for (const auto& [ct, want] : cases) {
        PieceBody b(body, 1 << 20);
        auto req = formRequest(ct);
        auto form = web::parseMultipartForm(req, b);
        EXPECT_EQ(form ? std::string() : form.error(), want) << ct;
    }
}

// A read that fails must give the same text as the truncated bodies in bodyCases(), so callers
// cannot tell the two apart by the message.
TEST(MultipartForm, ClientGoneMidBody) {
    const std::string body = "--B0und\r\n" + kFileHead + "\r\nhalf of it";
    PieceBody b(body, 5, /*failAtEnd=*/true);
    auto req = formRequest("multipart/form-data; boundary=B0und");
    auto form = web::parseMultipartForm(req, b);
    ASSERT_FALSE(form);
    EXPECT_EQ(form.error(), "multipart: unexpected end of body");
}

TEST(MultipartForm, BoundaryLongerThanTheBuffer) {
    // Boundary and content are made of the same letter. The 500 KiB of content therefore hold the
    // 300 KiB boundary text at a great many offsets, and only the line break and the two dashes
    // before it mark the real delimiter.
    const std::string boundary(300 * 1024, 'q');
    const std::string body = "--" + boundary + "\r\n" + kFileHead + "\r\n" + std::string(500 * 1024, 'q') + "\r\n--" +
                             boundary + "--\r\n";
    // The body is about 1100 KiB, so the first two sizes split the boundary over many reads and
    // the last, 4 MiB, is larger than the whole body.
    for (std::size_t piece : {4096u, 65536u, 1u << 22})
        EXPECT_EQ(parseAll(body, piece, {}, {}, boundary), "file[a.txt]=" + std::string(500 * 1024, 'q')) << piece;
}

// The boundary is fixed to the one the tests name in their Content-Type. Callers join parts and
// the closing "--B0und--" directly, so a part has to bring its own line end.
std::string filePart(std::string_view filename, std::string_view content) {
    return testing_support::filePart("B0und", filename, content);
}

// The listing has a descriptor of its own open while it runs, and counts it. That one is in every
// result, so only differences between two calls mean anything. The count covers the whole process,
// so no other thread may open or close files between the calls compared.
std::size_t openFds() {
    std::size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)e;
        ++n;
    }
    return n;
}

// The order of the names is whatever the directory gives; the tests only ask whether the list is
// empty. The iterator throws if the directory cannot be opened.
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
    return out;
}

// File content stays in memory while it fits what is left of the allowance;
// a part that does not fit goes whole into the form's temporary file, which
// has no name in the temporary directory and goes with the form.
TEST(MultipartForm, MemoryAllowanceAndTemporaryFiles) {
    TempDir tmp;
    web::FormLimits limits;
    limits.maxMemory = 10;
    limits.tempDir = tmp.path();
    // The contents are 6, 4, 1 and 300000 bytes against an allowance of 10. The second part fills
    // the allowance exactly, which must still count as fitting, and the single byte after it is
    // the first that does not.
    const std::string body = filePart("a", "123456") + filePart("b", "7890") + filePart("c", "x") +
                             filePart("d", std::string(300000, 'd')) + "--B0und--\r\n";
    // Taken after the temporary directory is made and before any form exists, so that later
    // differences come from the forms alone.
    const std::size_t fdsBefore = openFds();
    for (std::size_t piece : {1u, 3u, 64u * 1024u}) {
        PieceBody b(body, piece);
        auto req = formRequest("multipart/form-data; boundary=B0und");
        auto form = web::parseMultipartForm(req, b, limits);
        ASSERT_TRUE(form) << form.error();
        ASSERT_EQ(form->files.size(), 4u);
        const auto& f = form->files;
        EXPECT_TRUE(f[0].inMemory());  // 6 of 10
        EXPECT_TRUE(f[1].inMemory());  // 10 of 10
        EXPECT_FALSE(f[2].inMemory()); // nothing left
        EXPECT_FALSE(f[3].inMemory());
        EXPECT_EQ(contentOf(f[0]), "123456");
        EXPECT_EQ(contentOf(f[1]), "7890");
        EXPECT_EQ(contentOf(f[2]), "x");
        EXPECT_EQ(f[3].size(), 300000u);
        EXPECT_EQ(contentOf(f[3]), std::string(300000, 'd'));
        // Kept open on purpose until the descriptors are counted below: the count of one more than
        // before then also shows that opening a spilled part takes no further descriptor.
        auto c = f[3].open();
        ASSERT_TRUE(c);
        EXPECT_GE(c->fd(), 0);
        // Spilled content is offered through the descriptor alone; the in-memory pieces must be
        // empty.
        EXPECT_TRUE(c->pieces().empty());
        EXPECT_TRUE(entries(tmp.path()).empty()) << "temporary files have no name";
        EXPECT_EQ(openFds(), fdsBefore + 1) << "one temporary file for the form";
    }
    EXPECT_EQ(openFds(), fdsBefore) << "temporary files are closed with the form";
}

// The bound that all forms of the process share: a part that would pass it
// goes to its temporary file while its own allowance would still hold it,
// and the room comes back when a form goes.
TEST(MultipartForm, ProcessBoundOnMemory) {
    TempDir tmp;
    // Declared before the forms, so it is destroyed after them: they give their room back to it
    // when they go, and `limits` holds only a pointer to it.
    web::FormMemory memory(8192);
    web::FormLimits limits;
    limits.tempDir = tmp.path();
    limits.memory = &memory;
    // One file of 6000 bytes fits into 8192, but two need 12000, so whichever form comes second
    // has to spill its big file.
    const std::string big(6000, 'x');
    const std::string body = filePart("a", big) + filePart("b", "small") + "--B0und--\r\n";
    for (std::size_t piece : {1u, 64u * 1024u}) {
        auto parse = [&] {
            PieceBody b(body, piece);
            auto req = formRequest("multipart/form-data; boundary=B0und");
            auto form = web::parseMultipartForm(req, b, limits);
            EXPECT_TRUE(form) << form.error();
            EXPECT_EQ(render(*form), "file[a]=" + big + "|file[b]=small");
            // On the heap, so that the test can end each form when it chooses. The form is moved
            // there, and the checks on held() after parse() returns show that the room moves along
            // and is not given back by the emptied original.
            return std::make_unique<web::Form>(std::move(*form));
        };
        auto first = parse();
        EXPECT_TRUE(first->files[0].inMemory());
        // At least, not exactly: the small file may be held as well, and the bound may count more
        // than content.
        EXPECT_GE(memory.held(), big.size());
        auto second = parse();
        EXPECT_FALSE(second->files[0].inMemory()) << "it would pass the bound";
        EXPECT_LE(memory.held(), memory.limit());
        // The room must be free before the third parse begins. The second form is still alive
        // then, but its big file is on disk, so 6000 bytes fit again.
        first.reset();
        auto third = parse();
        EXPECT_TRUE(third->files[0].inMemory()) << "the first form's room came back";
        second.reset();
        third.reset();
        // Everything is back before the next piece size, so each round starts from an empty bound.
        EXPECT_EQ(memory.held(), 0u);
    }
}

// What a form may keep is decided by its own allowance: a file that fits
// costs the same whether it waits in memory or, with the process's bound
// full, in the temporary file. The same request gets the same answer.
TEST(MultipartForm, TheAnswerDoesNotDependOnTheProcessBound) {
    TempDir tmp;
    web::FormLimits limits;
    // The total is 2000 + 1000 = 3000 bytes. 1500 + 1400 leaves only 100 for the headers and
    // overhead of two parts, which is too little; 1500 + 900 leaves 600. The file of 2500 is
    // beyond 2000, so it counts nothing and the value of 2400 fits.
    limits.maxMemory = 2000;
    limits.extraMemory = 1000;
    limits.tempDir = tmp.path();
    // There is no filename in the disposition, so the part becomes a plain value, which stays in
    // memory and counts against the total.
    auto value = [](std::string_view v) { return testing_support::part("B0und", "form-data; name=\"v\"", v); };
    struct Case {
        const char* what;
        std::string body;
        std::string answer; // "" for a form
    } cases[] = {
        // 1500 of the file's bytes leave too little of the total for the value.
        {"a file that fits, then a value beyond what is left",
         filePart("a", std::string(1500, 'f')) + value(std::string(1400, 'v')) + "--B0und--\r\n",
         std::string(web::kMessageTooLarge)},
        {"a file that fits, then a value within what is left",
         filePart("a", std::string(1500, 'f')) + value(std::string(900, 'v')) + "--B0und--\r\n", ""},
        // Beyond the file allowance it costs nothing, wherever it waits.
        {"a file beyond the allowance, then a value",
         filePart("a", std::string(2500, 'f')) + value(std::string(2400, 'v')) + "--B0und--\r\n", ""},
    };
    // A bound of 0 has no room for any content, so it stands for a process whose other forms have
    // filled it; 1 MiB is more than any of these bodies needs.
    web::FormMemory free(1u << 20), full(0);
    for (const Case& c : cases) {
        for (web::FormMemory* bound : {&free, &full}) {
            limits.memory = bound;
            PieceBody b(c.body, 4096);
            auto req = formRequest("multipart/form-data; boundary=B0und");
            auto form = web::parseMultipartForm(req, b, limits);
            const char* which = bound == &free ? "bound free" : "bound full";
            EXPECT_EQ(form ? std::string() : form.error(), c.answer) << c.what << ", " << which;
            // Makes sure that the full bound really sent the file to disk; otherwise both rounds
            // could take the same route and agree without showing anything. A refused form has no
            // files to look at.
            if (form && bound == &full) {
                EXPECT_FALSE(form->files[0].inMemory()) << c.what;
            }
        }
    }
}

// Forms parsed at once on many threads: what they keep in memory together
// stays within the bound, and every file comes out exact.
TEST(MultipartForm, ConcurrentFormsShareTheBound) {
    TempDir tmp;
    // 16 files of 100 KiB make 1600 KiB, while 256 KiB hold two of them at most, so the threads
    // have to compete for the room. As it is declared before `forms`, it outlives them.
    web::FormMemory memory(256 * 1024);
    web::FormLimits limits;
    limits.tempDir = tmp.path();
    limits.memory = &memory;
    constexpr int kForms = 16;
    // Both vectors get their full size before the first thread starts and are not resized while
    // threads run. Each thread touches only its own index, so no lock is needed.
    std::vector<std::unique_ptr<web::Form>> forms(kForms);
    std::vector<std::string> contents(kForms);
    std::vector<std::thread> threads;
    for (int i = 0; i < kForms; ++i) {
        // Every form has its own letter, from "a" to "p", so bytes that strayed from one form into
        // another would show in the comparison.
        contents[i] = std::string(100 * 1024, char('a' + i));
        threads.emplace_back([&, i] {
            const std::string body = filePart("f", contents[i]) + "--B0und--\r\n";
            // The piece sizes run from 4096 to 11851 bytes, so the threads do not move through
            // their bodies in step.
            PieceBody b(body, 4096 + 517 * std::size_t(i));
            auto req = formRequest("multipart/form-data; boundary=B0und");
            auto form = web::parseMultipartForm(req, b, limits);
            // A failed parse leaves the slot null, and the main thread reports it after the join.
            // An assertion that fails in here would only leave the lambda.
            if (form) forms[i] = std::make_unique<web::Form>(std::move(*form));
        });
    }
    // All threads must be done before the slots are read; the join also makes their writes visible
    // here.
    for (auto& t : threads) t.join();
    std::size_t inMemory = 0, kept = 0;
    for (int i = 0; i < kForms; ++i) {
        ASSERT_TRUE(forms[i]) << i;
        EXPECT_EQ(contentOf(forms[i]->files.at(0)), contents[i]) << i;
        if (forms[i]->files[0].inMemory()) {
            // Adds up the content sizes apart from the bound's own count, so that a wrong held()
            // cannot hide that too much was kept.
            ++inMemory;
            kept += forms[i]->files[0].size();
        }
    }
    EXPECT_LE(memory.held(), memory.limit());
    EXPECT_LE(kept, memory.limit());
    EXPECT_GT(inMemory, 0u);
    EXPECT_LT(inMemory, std::size_t(kForms));
    // The forms have to go before the last check, since their room comes back only with them.
    forms.clear();
    EXPECT_EQ(memory.held(), 0u);
}

TEST(MultipartForm, TemporaryFilesGoOnFailure) {
    TempDir tmp;
    web::FormLimits limits;
    limits.maxMemory = 4;
    limits.tempDir = tmp.path();
    const std::size_t fdsBefore = openFds();
    const std::string spilled = filePart("a", "spilled content");
    // In both bodies the first part, 15 bytes against an allowance of 4, has been spilled before
    // the failure comes. The first then breaks on a header line without a colon, the second ends
    // right after a boundary.
    for (const std::string& body : {spilled + filePart("b", "more") + "--B0und\r\nno colon\r\n\r\n", spilled + "--B0und"}) {
        PieceBody b(body, 7);
        auto req = formRequest("multipart/form-data; boundary=B0und");
        EXPECT_FALSE(web::parseMultipartForm(req, b, limits));
        // The parse gave no form that could still own the file, so it must be closed by the time
        // the call returns.
        EXPECT_EQ(openFds(), fdsBefore);
    }
    // A client gone in the middle of a spilled part.
    const std::string half = spilled.substr(0, spilled.size() - 4);
    // Cutting 4 bytes leaves at least 11 of the 15 content bytes, still more than the allowance,
    // so the failure comes while the part is being spilled.
    PieceBody gone(half, 7, true);
    auto req = formRequest("multipart/form-data; boundary=B0und");
    EXPECT_FALSE(web::parseMultipartForm(req, gone, limits));
    EXPECT_EQ(openFds(), fdsBefore);
    EXPECT_TRUE(entries(tmp.path()).empty());
}

TEST(MultipartForm, TemporaryDirectoryMissing) {
    TempDir tmp;
    web::FormLimits limits;
    // With no allowance even a single byte has to go to disk, which forces the use of the missing
    // directory. The error then names the directory, not a file in it.
    limits.maxMemory = 0;
    limits.tempDir = tmp / "missing";
    EXPECT_EQ(parseAll(filePart("a", "x") + "--B0und--\r\n", 1024, limits),
              "error: open " + tmp.path() + "/missing: no such file or directory");
}

// The route taken where the file system has no unnamed files.
TEST(MultipartForm, NamedTemporaryFileIsUnlinkedAtOnce) {
    TempDir tmp;
    // Called directly, because on a file system with unnamed files the parser would not come this
    // way.
    auto f = web::createNamedTempFile(tmp.path());
    ASSERT_TRUE(f) << f.error();
    EXPECT_TRUE(entries(tmp.path()).empty());
    // Removing the name does not end the file: it lives on as long as the descriptor is open, and
    // can still be written.
    EXPECT_EQ(::write(f->get(), "abc", 3), 3);
    EXPECT_FALSE(web::createNamedTempFile(tmp / "missing"));
}

// Plain values, headers and the per-part overhead share the allowance left
// beside the file content: 42 MiB by default, here 10 + 1000 bytes.
TEST(MultipartForm, ValuesBeyondTheAllowance) {
    web::FormLimits limits;
    limits.maxMemory = 10;
    limits.extraMemory = 1000;
    auto value = [](std::size_t n) {
        return testing_support::part("B0und", "form-data; name=\"v\"", std::string(n, 'v'));
    };
    EXPECT_EQ(parseAll(value(500) + "--B0und--\r\n", 64, limits), "v=" + std::string(500, 'v'));
    // The two values alone are 1000 of the 1010 bytes. The 10 left cannot hold the headers of two
    // parts, though one such part passed just above.
    EXPECT_EQ(parseAll(value(500) + value(500) + "--B0und--\r\n", 64, limits), "error: multipart: message too large");
    EXPECT_EQ(parseAll(value(2000) + "--B0und--\r\n", 64, limits), "error: multipart: message too large");
    // Headers count too.
    const std::string bigHeader =
        "--B0und\r\n" + kFileHead + "X-Pad: " + std::string(2000, 'p') + "\r\n\r\nx\r\n--B0und--\r\n";
    EXPECT_EQ(parseAll(bigHeader, 64, limits), "error: multipart: message too large");
    // File content never fails the form: what does not fit goes to disk.
    EXPECT_EQ(parseAll(filePart("a", std::string(5000, 'a')) + "--B0und--\r\n", 64, limits),
              "file[a]=" + std::string(5000, 'a'));
}

// Builds bodies from parts that the form drops, as they have no Content-Disposition, followed by
// parts that it keeps.
TEST(MultipartForm, AtMostAThousandParts) {
    auto parts = [](std::size_t skipped, std::size_t files) {
        std::string body;
        for (std::size_t i = 0; i < skipped; ++i) body += "--B0und\r\nX-Skipped: yes\r\n\r\ns\r\n";
        for (std::size_t i = 0; i < files; ++i) body += filePart("f", "c");
        return body + "--B0und--\r\n";
    };
    const std::string thousand = parts(0, 1000);
    PieceBody b(thousand, 1 << 16);
    auto req = formRequest("multipart/form-data; boundary=B0und");
    auto form = web::parseMultipartForm(req, b);
    ASSERT_TRUE(form) << form.error();
    EXPECT_EQ(form->files.size(), 1000u);
    EXPECT_EQ(parseAll(parts(0, 1001), 1 << 16), "error: multipart: message too large");
    // Only one file would be kept here, but the thousand dropped parts count as well, so it is
    // part 1001 and fails the form.
    EXPECT_EQ(parseAll(parts(1000, 1), 1 << 16), "error: multipart: message too large");
}

TEST(MultipartForm, HeaderLineBounds) {
    auto withLines = [](std::size_t n) {
        std::string body = "--B0und\r\n" + kFileHead;
        // Starts at 1 because kFileHead is already the first header line: withLines(10000) adds
        // 9999 lines, which is exactly the bound, and 10001 passes it by one.
        for (std::size_t i = 1; i < n; ++i) body += "X: y\r\n";
        return body + "\r\nok\r\n--B0und--\r\n";
    };
    EXPECT_EQ(parseAll(withLines(10000), 1 << 16), "file[a.txt]=ok");
    EXPECT_EQ(parseAll(withLines(10001), 1 << 16), "error: multipart: message too large");
    // One header line longer than the form's buffer.
    const std::string longName(600 * 1024, 'n');
    EXPECT_EQ(parseAll("--B0und\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + longName +
                           "\"\r\n\r\nz\r\n--B0und--\r\n",
                       1 << 16),
              "file[" + longName + "]=z");
}

} // namespace
