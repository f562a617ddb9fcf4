#ifndef TOLM_TEST_WINDOW_MANAGER_CLOSE_H
#define TOLM_TEST_WINDOW_MANAGER_CLOSE_H

// Closes a top-level window of another process as a window manager does when the user clicks
// its close button: a WM_PROTOCOLS client message carrying WM_DELETE_WINDOW, sent to the
// window on the display named by DISPLAY. The window is found by the process id that Qt stores
// in _NET_WM_PID and by its title, anywhere in the tree (a window manager reparents).

#include <xcb/xcb.h>
#include <sys/types.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

namespace tolm_test
{
  namespace detail
  {
    inline xcb_atom_t atom(xcb_connection_t* c, const char* name)
    {
      xcb_intern_atom_reply_t* reply =
          xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
      const xcb_atom_t found = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
      std::free(reply);
      return found;
    }

    // The property's bytes, empty when it is absent.
    inline std::string property(xcb_connection_t* c, xcb_window_t w, xcb_atom_t name)
    {
      xcb_get_property_reply_t* reply = xcb_get_property_reply(
          c, xcb_get_property(c, 0, w, name, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr);
      std::string value;
      if (reply) {
        const int length = xcb_get_property_value_length(reply);
        value.assign(static_cast<const char*>(xcb_get_property_value(reply)), length > 0 ? length : 0);
      }
      std::free(reply);
      return value;
    }

    inline bool viewable(xcb_connection_t* c, xcb_window_t w)
    {
      xcb_get_window_attributes_reply_t* reply =
          xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr);
      const bool shown = reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
      std::free(reply);
      return shown;
    }

    // The shown window of process pid titled title, or 0.
    inline xcb_window_t findWindow(xcb_connection_t* c, xcb_window_t root, pid_t pid, const std::string& title)
    {
      const xcb_atom_t pidAtom = atom(c, "_NET_WM_PID");
      const xcb_atom_t nameAtom = atom(c, "_NET_WM_NAME");
      std::deque<xcb_window_t> pending{root};
      while (!pending.empty()) {
        const xcb_window_t w = pending.front();
        pending.pop_front();
        const std::string pidBytes = property(c, w, pidAtom);
        if (pidBytes.size() == sizeof(uint32_t)) {
          uint32_t owner = 0;
          std::memcpy(&owner, pidBytes.data(), sizeof owner);
          if (owner == static_cast<uint32_t>(pid) && viewable(c, w) &&
              (property(c, w, nameAtom) == title || property(c, w, XCB_ATOM_WM_NAME) == title)) {
            return w;
          }
        }
        xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr);
        if (tree) {
          const xcb_window_t* children = xcb_query_tree_children(tree);
          for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
            pending.push_back(children[i]);
          }
        }
        std::free(tree);
      }
      return 0;
    }
  }

  // Whether process pid shows a window titled title.
  inline bool showsWindow(pid_t pid, const std::string& title)
  {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    bool found = false;
    if (!xcb_connection_has_error(c)) {
      const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
      found = screen && detail::findWindow(c, screen->root, pid, title) != 0;
    }
    xcb_disconnect(c);
    return found;
  }

  // False when the process shows no such window.
  inline bool sendDeleteWindow(pid_t pid, const std::string& title)
  {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    bool sent = false;
    if (!xcb_connection_has_error(c)) {
      const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
      const xcb_window_t w = screen ? detail::findWindow(c, screen->root, pid, title) : 0;
      if (w != 0) {
        xcb_client_message_event_t message;
        std::memset(&message, 0, sizeof message);
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = w;
        message.type = detail::atom(c, "WM_PROTOCOLS");
        message.data.data32[0] = detail::atom(c, "WM_DELETE_WINDOW");
        message.data.data32[1] = XCB_CURRENT_TIME;
        // No event mask: delivered to the client that made the window. Checked, so that the
        // server has taken the request before this connection goes (it may drop what a
        // closing client sent last).
        xcb_generic_error_t* error = xcb_request_check(
            c, xcb_send_event_checked(c, 0, w, XCB_EVENT_MASK_NO_EVENT,
                                      reinterpret_cast<const char*>(&message)));
        sent = error == nullptr;
        std::free(error);
      }
    }
    xcb_disconnect(c);
    return sent;
  }
}

#endif
