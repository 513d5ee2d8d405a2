/*
 * Holds the one compiled copy of the view mock's heavy parts.
 */
#include "mock_control_view.h"

namespace quillon::test {

MockControlView::MockControlView() = default;
MockControlView::~MockControlView() = default;

} // namespace quillon::test

template class ::testing::NiceMock<quillon::test::MockControlView>;
