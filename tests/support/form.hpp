// Bodies of multipart/form-data requests as browsers and curl write them,
// for tests, the fuzz targets and the benchmarks alike: header-only.
//
//   --BOUNDARY\r\n                                        partHead
//   Content-Disposition: form-data; name="file"; filename="a.txt"\r\n
//   [further header lines, each ending in \r\n]
//   \r\n
//   CONTENT\r\n                                           part = head, content, CRLF
//   --BOUNDARY--\r\n                                      formEnd
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testing_support {

// A part's delimiter line, its Content-Disposition, the further header
// lines as given (each with its CRLF) and the blank line: what comes before
// its content.
inline std::string partHead(std::string_view boundary, std::string_view disposition,
                            std::string_view moreHeaders = {}) {
    std::string s = "--";
    s.append(boundary).append("\r\nContent-Disposition: ").append(disposition).append("\r\n");
    s.append(moreHeaders).append("\r\n");
    return s;
}

// A whole part: its head, its content and the line end before the next
// delimiter.
inline std::string part(std::string_view boundary, std::string_view disposition, std::string_view content,
                        std::string_view moreHeaders = {}) {
    std::string s = partHead(boundary, disposition, moreHeaders);
    s.append(content).append("\r\n");
    return s;
}

// The disposition of a file part: form-data; name="FIELD"; filename="NAME".
inline std::string fileDisposition(std::string_view filename, std::string_view field = "file") {
    std::string s = "form-data; name=\"";
    s.append(field).append("\"; filename=\"").append(filename).append("\"");
    return s;
}

// The head of a file part, for a part cut off in its content or one whose
// content is written in place.
inline std::string filePartHead(std::string_view boundary, std::string_view filename, std::string_view field = "file",
                                std::string_view moreHeaders = {}) {
    return partHead(boundary, fileDisposition(filename, field), moreHeaders);
}

// A file part under the field (the upload's field is "file").
inline std::string filePart(std::string_view boundary, std::string_view filename, std::string_view content,
                            std::string_view field = "file", std::string_view moreHeaders = {}) {
    return part(boundary, fileDisposition(filename, field), content, moreHeaders);
}

// The closing delimiter that ends a form.
inline std::string formEnd(std::string_view boundary) {
    std::string s = "--";
    s.append(boundary).append("--\r\n");
    return s;
}

// A whole form of file parts under "file", (name, content) in order.
inline std::string fileForm(std::string_view boundary, const std::vector<std::pair<std::string, std::string>>& files) {
    std::string s;
    for (const auto& [name, content] : files) s += filePart(boundary, name, content);
    return s + formEnd(boundary);
}

} // namespace testing_support
