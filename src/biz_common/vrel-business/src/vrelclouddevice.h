#pragma once

// Operations of this API group are added with the features that use them.
class VrelCloudDevice {};
