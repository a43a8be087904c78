// The one rule by which a program's number becomes text wherever it is shown: at most twelve
// significant digits, trailing zeros dropped, an exponent form for very small and very large
// magnitudes ("1.5", "0.666666666667", "1.2345e-05", "1e+12", "nan", "-inf").
#pragma once

#include <string>

namespace tuvo::bytecode {

std::string number_to_text(double value);

}  // namespace tuvo::bytecode
