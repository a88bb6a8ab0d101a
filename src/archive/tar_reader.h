// Reading tar streams: USTAR and the older layouts, GNU long names and
// long link names, POSIX extended headers (path, linkpath, size), base-256
// numbers and GNU sparse headers (whose content is skipped like any other
// unsupported kind).
//
// The end of the stream where a header is expected, inside a header or
// inside the block fill after an entry's content ends the stream
// successfully: archives written without end blocks (the tar streams of an
// apk) and archives cut off between entries extract what they hold. A
// stream that ends inside an entry's content fails that entry.
#pragma once

#include "archive/extractor.h"
#include "archive/io.h"

namespace yot::archive {

// Extracts every entry of the tar stream `src` through `out`. Errors: a
// header that is not one ("invalid tar header"), returned as it is; an
// entry's failure as "entry <name>: <cause>".
Result<void> extract_tar(Source& src, Extractor& out);

}  // namespace yot::archive
