// macOS: the label of the application's dock tile badge.
#import <AppKit/AppKit.h>

#include <string>

#include "dock/dock.hpp"

namespace sitewarden::dock {

void showOnIcon(const std::string& label) {
    NSString* text = label.empty() ? nil : [NSString stringWithUTF8String:label.c_str()];
    dispatch_async(dispatch_get_main_queue(), ^{
      [[NSApp dockTile] setBadgeLabel:text];
    });
}

}  // namespace sitewarden::dock
