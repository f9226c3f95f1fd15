# ctest starts the tests with the highest COST first. Without costs a fresh build tree (CI) runs
# them in the order they were added and can leave one long test running alone at the end; with
# them the long tests go first and the short ones fill the gaps, so the jobs end together. A
# cost is about the test's seconds on a 2-core machine. A test not named here goes by the time
# ctest measured in this build tree's earlier runs, if any, else costs 0; a name that is not a
# test in this build is ignored.
foreach(test_cost IN ITEMS
    page_bridge_tests:100 e2e_scaling_tests_wayland:48 e2e_client_tests:43
    e2e_client_accessibility_tests:40 casement_webkit_test:38 e2e_presence_tests:37
    e2e_client_fault_tests:32 e2e_client_tests_wayland:24 e2e_background_tests:21
    e2e_sign_in_tests:19 e2e_sign_in_tests_wayland:18 packages_test:15
    http_hostile_server_tests:14 native_http_tests:14 e2e_color_scheme_tests:12
    e2e_demo_tests:12 http_client_tests:12 e2e_activation_tests_wayland:12
    e2e_navigation_tests:11 casement_desktop_api_test:10 e2e_update_tests:10)
  string(REPLACE ":" ";" test_cost "${test_cost}")
  list(GET test_cost 0 test_name)
  list(GET test_cost 1 cost)
  set_tests_properties(${test_name} PROPERTIES COST ${cost})
endforeach()
