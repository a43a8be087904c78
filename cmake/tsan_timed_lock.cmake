# In the ThreadSanitizer tree, every executable gets the timed-lock stand-in of
# tests/fixtures/tsan_timed_lock.cpp: the shared cells' observer turn locks through
# `pthread_mutex_clocklock`, which the tool does not see otherwise, so any program of that
# tree (`tuvo` running `shared_observe`, not only the tests) would report false unlocks.
# Included last, when every executable exists.
function(tuvo_executables_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  set(found "")
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE")
      list(APPEND found ${t})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    tuvo_executables_below(${sub} below)
    list(APPEND found ${below})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

if(TUVO_TSAN)
  tuvo_executables_below(${CMAKE_SOURCE_DIR} executables)
  foreach(t IN LISTS executables)
    target_sources(${t} PRIVATE ${CMAKE_SOURCE_DIR}/tests/fixtures/tsan_timed_lock.cpp)
  endforeach()
endif()
