/* placeholder: replaced by the URL encoder */
