// The target connection the parse benchmarks read updates for: 32 bits per
// pixel and the default encodings. Used by one reading thread.
#ifndef VELTO_BENCH_GLIMRA_PARSE_CONN_H_
#define VELTO_BENCH_GLIMRA_PARSE_CONN_H_

#include "glimra/common/interfaces.h"
#include "glimra/encodings/encodings.h"

namespace bench_glimra {

class ParseConn : public glimra::IClientConn {
 public:
  glimra::PixelFormat CurrentPixelFormat() const override { return glimra::NewPixelFormat(32); }
  glimra::EncodingList Encodings() const override { return encs_; }

 private:
  glimra::EncodingList encs_ = glimra::NewDefaultEncodings();
};

}  // namespace bench_glimra

#endif  // VELTO_BENCH_GLIMRA_PARSE_CONN_H_
