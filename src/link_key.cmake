# The board link's TEA key: the cache variable Z7_LINK_TEA_KEY, four 32-bit
# words in hexadecimal separated by commas.  It must equal the key in the
# board's firmware; a real installation sets its board's value.  Sets
# Z7_LINK_TEA_KEY_WORDS, the C++ initialiser of the four words.
set(Z7_LINK_TEA_KEY "0x5A374B31,0x6E6B2D54,0x45412D4B,0x65793031" CACHE STRING
    "TEA key of the board link: four 32-bit words in hexadecimal, comma separated; must equal the board firmware's key")
string(REPLACE " " "" z7_tea_key "${Z7_LINK_TEA_KEY}")
set(z7_tea_word "0[xX][0-9A-Fa-f][0-9A-Fa-f]?[0-9A-Fa-f]?[0-9A-Fa-f]?[0-9A-Fa-f]?[0-9A-Fa-f]?[0-9A-Fa-f]?[0-9A-Fa-f]?")
if(NOT z7_tea_key MATCHES "^${z7_tea_word},${z7_tea_word},${z7_tea_word},${z7_tea_word}$")
  message(FATAL_ERROR "Z7_LINK_TEA_KEY must be four 32-bit hexadecimal words separated by commas "
                      "(e.g. 0x01234567,0x89ABCDEF,0xFEDCBA98,0x76543210), not '${Z7_LINK_TEA_KEY}'")
endif()
string(REPLACE "," "u," Z7_LINK_TEA_KEY_WORDS "${z7_tea_key}u")
