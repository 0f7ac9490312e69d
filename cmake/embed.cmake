# Writes OUTPUT as a C++ file holding the bytes of INPUT as SYMBOL.
file(READ ${INPUT} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," body "${hex}")
file(WRITE ${OUTPUT} "#include <string_view>\nnamespace { const char data[] = {${body} 0}; }\n"
     "namespace lodestash::embedded { extern const std::string_view ${SYMBOL}; "
     "const std::string_view ${SYMBOL}(data, sizeof(data) - 1); }\n")
