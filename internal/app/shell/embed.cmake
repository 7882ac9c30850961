# Writes a header holding a file's bytes as an array: cmake -DIN=file -DOUT=header -DNAME=kName -P embed.cmake
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" n)
math(EXPR size "${n} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUT} "#pragma once\n#include <cstddef>\nnamespace pellora::app {\ninline constexpr unsigned char ${NAME}[] = {${bytes}};\ninline constexpr std::size_t ${NAME}Size = ${size};\n}\n")
