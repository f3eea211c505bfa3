// Standard input as a station and an operator's step read it: one scan (or Enter) per line.
#pragma once

#include <optional>
#include <string>

namespace kivhost {

// Longest scan: a line of more bytes without an Enter is no barcode.
inline constexpr size_t kLongestScan = 256;

// Read so that a stop signal is seen within a tenth of a second and no line, however long, is
// kept whole.
class ScanReader {
  public:
    enum class Got { Line, End, TooLong, Signal, Error, Timeout };

    // The next line, without its "\r\n"; Timeout once `within` seconds have passed (unset: never).
    Got next(std::string &line, std::optional<double> within = std::nullopt);
    int error() const { return error_; }

  private:
    Got fail();
    std::string pending_;
    bool ended_ = false;
    int error_ = 0;
};

}  // namespace kivhost
