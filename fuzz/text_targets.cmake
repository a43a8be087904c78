# The JSON and regex fuzz targets (json_fuzz.cpp, regex_fuzz.cpp; seeds in corpus/json and
# corpus/regex). Included from the top-level file when TUVO_FUZZ is on.
add_custom_target(fuzz_text)
foreach(t json regex)
  add_executable(fuzz_${t} ${CMAKE_CURRENT_LIST_DIR}/${t}_fuzz.cpp)
  target_link_libraries(fuzz_${t} PRIVATE tuvo_vm)
  target_link_options(fuzz_${t} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzz_text fuzz_${t})
endforeach()
